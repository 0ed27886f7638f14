/*
 * Checks HostOrder against the first byte of an int in memory, and checks that SWAPF reverses a
 * float's four bytes and that a second pass restores them.
 */
#include "hostorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

TEST(Hostorder, ThisHostIsLittleEndian) {
  const unsigned int one = 1;
  unsigned char low = 0;
  std::memcpy(&low, &one, 1);
  EXPECT_EQ(HostOrder(), low == 1 ? 1 : 0);
  EXPECT_EQ(HostOrder(), 1);  // every machine this is built on
}

TEST(Hostorder, SwapfReversesTheFourBytes) {
  struct Case {
    const char* name;
    std::array<unsigned char, 4> file_bytes, host_bytes;
  };
  const Case cases[] = {
      {"one, written big-endian", {0x3f, 0x80, 0x00, 0x00}, {0x00, 0x00, 0x80, 0x3f}},
      {"NaN payload kept", {0x7f, 0xa0, 0x00, 0x01}, {0x01, 0x00, 0xa0, 0x7f}},
      {"negative zero", {0x80, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float in = 0;
    std::memcpy(&in, c.file_bytes.data(), 4);
    float out = SWAPF(in);
    std::array<unsigned char, 4> got{};
    std::memcpy(got.data(), &out, 4);
    // Bytes are compared rather than floats, because a NaN is unequal to itself and negative zero
    // equals positive zero.
    EXPECT_EQ(got, c.host_bytes);
    float back = SWAPF(out);
    std::memcpy(got.data(), &back, 4);
    EXPECT_EQ(got, c.file_bytes);
  }
  // 3f 80 00 00 is 1.0f with its high byte first, so on a little-endian host one swap yields the
  // value.
  const unsigned char be_one[4] = {0x3f, 0x80, 0x00, 0x00};
  float raw = 0;
  std::memcpy(&raw, be_one, 4);
  EXPECT_EQ(SWAPF(raw), 1.0f);
}

}  // namespace
