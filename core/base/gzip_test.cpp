#include "core/base/gzip.h"

#include <gtest/gtest.h>

namespace stash::gz {
namespace {

TEST(Gzip, RoundTripCapsAndFaults) {
  std::string text;
  for (int i = 0; i < 20000; i++)
    text += std::to_string(i * 7919 % 1000) + ",";
  const std::string z = gzip(text);
  EXPECT_TRUE(looksGzipped(z));
  EXPECT_FALSE(looksGzipped(text));
  EXPECT_EQ(gunzip(z, text.size()).value(), text);
  EXPECT_EQ(gunzip(gzip(""), 0).value(), "");

  // Past the cap: an error, and what came out so far is at most the cap.
  std::string partial;
  auto big = gunzip(z, 1000, &partial);
  ASSERT_FALSE(big);
  EXPECT_TRUE(isTooLarge(big.error()));
  EXPECT_EQ(partial, text.substr(0, 1000));

  // A cut stream keeps its decompressed prefix; a bad one fails.
  auto cut = gunzip(z.substr(0, z.size() / 2), text.size(), &partial);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "gzip: unexpected end of data");
  EXPECT_FALSE(isTooLarge(cut.error()));
  EXPECT_FALSE(partial.empty());
  EXPECT_EQ(partial, text.substr(0, partial.size()));
  std::string bad = z;
  bad[12] ^= 0x55;
  EXPECT_FALSE(gunzip(bad, text.size()));
  EXPECT_FALSE(gunzip("not gzip at all", 100));
}

}  // namespace
}  // namespace stash::gz
