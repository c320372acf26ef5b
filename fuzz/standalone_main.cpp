// A driver for the fuzz targets when no fuzzing engine is at hand: runs each
// file named on the command line (a crash reproducer or a corpus), or, with
// none, a bounded run of random mutations of a few seeds.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  auto run = [](const std::string& s) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  if (argc > 1) {
    for (int i = 1; i < argc; i++) {
      std::ifstream f(argv[i], std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      run(ss.str());
    }
    return 0;
  }
  std::vector<std::string> seeds = {
      R"({"name":"k","items":[{"id":"a","kind":"zim","dest":"library/a.zim","size_mb":1.5}]})",
      R"({"providers":{"anthropic":{"api_key":"x"}},"home":{"lat":1,"lon":2}})", "../a/./b//c",
      "library/../../x", "[[[[1,2,{\"a\":null}]]]]"};
  std::mt19937 rng(12345);
  const char alphabet[] = "{}[]\":,.0123456789eE+-truefalsn/\\ \x80\xff";
  for (int i = 0; i < 200000; i++) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !s.empty(); e++) {
      size_t pos = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[pos] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          s.erase(pos, 1);
          break;
        default:
          s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    run(s);
  }
  std::puts("standalone fuzz run: 200000 inputs, no crash");
  return 0;
}
