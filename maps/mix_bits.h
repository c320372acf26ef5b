#pragma once
// A well-mixed 64-bit function (splitmix64's finaliser): test archives and the
// planet-like fixture take tile lengths and bytes from it, so their
// directories look like real ones and do not compress away.

#include <cstdint>

namespace stash {

inline uint64_t mixBits(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

}  // namespace stash
