// Prints how long nlohmann-json's DOM parse of a file takes, in whole
// milliseconds (best of 3): the yardstick of bench/gateway-body-figures.
// Usage: json-dom-time FILE

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: json-dom-time FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long long best = -1;
  for (int i = 0; i < 3; i++) {
    auto start = std::chrono::steady_clock::now();
    auto doc = nlohmann::json::parse(text, nullptr, false);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (doc.is_discarded())
      return 1;
    if (best < 0 || ms < best)
      best = ms;
  }
  std::printf("%lld\n", best);
  return 0;
}
