// A driver for the fuzz targets where libFuzzer is not at hand (the gcc
// build, whose CTest runs each target briefly): runs each file named on the
// command line (a crash reproducer or a corpus file), or, with none, a
// bounded run of random mutations of the target's seed corpus.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

// Inputs and wall time of one run without arguments.
constexpr int kRuns = 20000;
constexpr auto kBudget = std::chrono::seconds(5);

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void run(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One to eight edits: a byte changed, dropped, doubled or taken from another
// seed, or a piece of another seed spliced in.
std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; e++) {
    const std::string& other = seeds[rng() % seeds.size()];
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (pos < s.size())
          s[pos] = static_cast<char>(rng());
        break;
      case 1:
        if (pos < s.size())
          s[pos] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 2:
        if (pos < s.size())
          s.erase(pos, 1 + rng() % 4);
        break;
      case 3:
        if (pos < s.size())
          s.insert(pos, 1, s[pos]);
        break;
      case 4:
        if (!other.empty())
          s.insert(pos, 1, other[rng() % other.size()]);
        break;
      default:
        if (!other.empty()) {
          size_t from = rng() % other.size();
          s.insert(pos, other.substr(from, 1 + rng() % 16));
        }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize)
    LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1) {
    for (int i = 1; i < argc; i++)
      run(slurp(argv[i]));
    return 0;
  }
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(STASHD_FUZZ_CORPUS, ec))
    if (e.is_regular_file())
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> seeds;
  for (const auto& f : files)
    seeds.push_back(slurp(f));
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", STASHD_FUZZ_CORPUS);
    return 1;
  }
  for (const auto& s : seeds)
    run(s);
  std::mt19937 rng(12345);
  const auto until = std::chrono::steady_clock::now() + kBudget;
  int n = 0;
  while (n < kRuns && std::chrono::steady_clock::now() < until) {
    run(mutate(seeds[rng() % seeds.size()], seeds, rng));
    n++;
  }
  std::printf("standalone fuzz run: %zu seeds and %d mutations, no crash\n", seeds.size(), n);
  return 0;
}
