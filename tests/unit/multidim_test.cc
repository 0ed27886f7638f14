/*
 * Checks that the two- and three-level array allocators give one contiguous, zeroed block, and
 * that they return null with a message on failure. Layout is measured in bytes from the first
 * element, so the expected offsets are products of the requested dimensions and element size.
 * Failures are provoked by making the nth allocation fail or by passing unusable sizes. Their
 * reason is read from the shared ErrorString, which a later success must leave alone.
 */
#include "multidim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "errorstr.h"

#define ALLOC_FAILURE_CALLOC
#include "alloc_failure.h"

namespace {

TEST(Multidim, RowsLieOneAfterAnotherAndStartZeroed) {
  void** a = Alloc2d(3, 4, 4);
  ASSERT_NE(a, nullptr);
  char* base = static_cast<char*>(a[0]);
  EXPECT_EQ(static_cast<char*>(a[1]) - base, 16);
  EXPECT_EQ(static_cast<char*>(a[2]) - base, 32);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(base[i], 0);
  EXPECT_EQ(Free2d(a), 0);
}

TEST(Multidim, PlanesIndexTheUnderlyingRows) {
  void*** a = Alloc3d(2, 3, 5, 2);
  ASSERT_NE(a, nullptr);
  char* base = static_cast<char*>(a[0][0]);
  EXPECT_EQ(static_cast<char*>(a[1][0]) - base, 30);
  EXPECT_EQ(a[1], a[0] + 3);
  // Plane 1, row 2 is row 1 * 3 + 2 = 5 of the block; at 5 elements of 2 bytes per row it starts
  // at byte 50.
  EXPECT_EQ(static_cast<char*>(a[1][2]) - base, (5 * 5) * 2);
  for (int i = 0; i < 2 * 3 * 5 * 2; ++i) EXPECT_EQ(base[i], 0);
  EXPECT_EQ(Free3d(a), 0);
}

TEST(Multidim, NullIsReleasedAsNothing) {
  EXPECT_EQ(Free2d(nullptr), 0);
  EXPECT_EQ(Free3d(nullptr), 0);
}

// Every allocation failure leaves nothing behind (ASan's leak check sees to that) and reports
// the system's message for the failing call, which is known here.
TEST(Multidim, FailedAllocationsReleaseWhatWasBuilt) {
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    FailNthAllocation guard(n, ENOMEM);
    // Cleared each round so that a message left by the previous n cannot satisfy the check below.
    ErrorString = nullptr;
    EXPECT_EQ(Alloc2d(3, 4, 4), nullptr);
    EXPECT_STREQ(ErrorString, std::strerror(ENOMEM));
  }
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    FailNthAllocation guard(n, ENOMEM);
    ErrorString = nullptr;
    EXPECT_EQ(Alloc3d(2, 3, 4, 4), nullptr);
    EXPECT_STREQ(ErrorString, std::strerror(ENOMEM));
  }
}

// Sizes no block can have fail with the fixed text, whatever errno held before.
TEST(Multidim, ImpossibleSizesFailWithTheFixedText) {
  struct Case {
    int planes, rows, columns, size;
  };
  // 65536 * 65536 is 2^32, which wraps to 0 in 32-bit arithmetic, so these products must be caught
  // before they wrap.
  const Case cases[] = {{1, 0, 4, 4},         {1, 3, -1, 4}, {1, 3, 4, 0},
                        {1, 65536, 65536, 4}, {0, 2, 2, 2},  {65536, 65536, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.planes << "x" << c.rows << "x" << c.columns << "x" << c.size);
    errno = EINVAL;
    // Alloc2d takes no plane count, so only cases with one plane describe the same request to both
    // allocators.
    if (c.planes == 1) {
      EXPECT_EQ(Alloc2d(c.rows, c.columns, c.size), nullptr);
      EXPECT_STREQ(ErrorString, "calloc failed");
    }
    errno = EINVAL;
    EXPECT_EQ(Alloc3d(c.planes, c.rows, c.columns, c.size), nullptr);
    EXPECT_STREQ(ErrorString, "calloc failed");
  }
}

TEST(Multidim, ErrorStringOutlivesLaterSuccesses) {
  errno = 0;
  ASSERT_EQ(Alloc2d(0, 1, 1), nullptr);
  const char* failure = ErrorString;
  for (int i = 0; i < 3; ++i) Free2d(Alloc2d(2, 2, 8));
  // Compares the pointers, not the text.
  EXPECT_EQ(ErrorString, failure);
}

}  // namespace
