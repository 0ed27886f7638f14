// Tests of what labfind reads the database through: the database layer's block decoder, which
// copies records of the host's order whole, must give what the record reader gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "hostorder.h"
#include "phonebase.h"

namespace {

constexpr int kRecordBytes = CONTEXT_RECORD_BYTES;

TEST(Labfind, BlockDecodeGivesWhatTheRecordReaderGives) {
  machineorder = static_cast<char>(HostOrder());
  std::mt19937 rng(14);
  constexpr int kRecords = 64;
  std::vector<unsigned char> bytes(kRecords * kRecordBytes);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
  // Order bytes: this host's, the other one's, and odd values that stand for little-endian.
  const unsigned char orders[] = {0, 1, 2, 0xff};
  for (int n = 0; n < kRecords; ++n) bytes[n * kRecordBytes] = orders[n % 4];

  std::vector<ContextRecord> block(kRecords);
  Decode_Context_Records(bytes.data(), kRecords, block.data());
  FILE* base = fmemopen(bytes.data(), bytes.size(), "rb");
  ASSERT_NE(base, nullptr);
  for (int n = 0; n < kRecords; ++n) {
    SCOPED_TRACE(n);
    ContextRecord one, read;
    std::memset(&read, 0x55, sizeof read);
    Decode_Context_Record(bytes.data() + n * kRecordBytes, &one);
    ASSERT_EQ(Read_Context_Record(base, &read, n), 1);
    // Byte for byte, padding included: nothing of the file's padding reaches the record.
    EXPECT_EQ(std::memcmp(&block[n], &one, sizeof one), 0);
    EXPECT_EQ(std::memcmp(&block[n], &read, sizeof read), 0);
  }
  std::fclose(base);
}

}  // namespace
