/*
 * Checks two window functions that scale a frame in place and return 1, or -1 on failure: first
 * their values, then when they allocate a coefficient table. The malloc wrapper below supplies the
 * allocation counts and the forced failure. Tables outlive a single test, so the allocation tests
 * rely on lengths that earlier calls did not leave in place.
 */
#include "windows.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "errorstr.h"

// Counts malloc calls, and fails the next one (without setting errno) when fail_next is set.
static int malloc_calls = 0;
static bool fail_next = false;
// These names work with the linker's --wrap=malloc option, which sends malloc calls in the linked
// objects to __wrap_malloc and lets __real_malloc reach the library's own.
extern "C" void* __real_malloc(std::size_t);
extern "C" void* __wrap_malloc(std::size_t size) {
  ++malloc_calls;
  if (fail_next) {
    // Clearing the flag first limits the failure to one call, so a retry can succeed.
    fail_next = false;
    return nullptr;
  }
  return __real_malloc(size);
}

namespace {

using Window = int (*)(float*, int);

// The closed form: the step rounded to float once, the angle and cosine in double.
float coefficient(double a0, double a1, int i, int n) {
  // The rounding to float must stay here for results to match bit for bit. n has to be at least 2,
  // since n = 1 makes the step infinite. For n = 5 the step is about 1.5708, so i = 2 gives cos =
  // -1 and a Hamming value of 0.54 + 0.46 = 1.
  const float step = static_cast<float>(6.283185307179586 / (n - 1));
  return static_cast<float>(a0 - a1 * std::cos(static_cast<double>(step) * i));
}

// The frame is taken by value, so the caller keeps its input for comparison.
std::vector<float> windowed(Window w, std::vector<float> frame) {
  EXPECT_EQ(w(frame.data(), static_cast<int>(frame.size())), 1);
  return frame;
}

TEST(Windows, FivePointsOfOnes) {
  const std::vector<float> ones(5, 1.0f);
  const std::vector<float> hamming = windowed(HammingWindow, ones);
  const std::vector<float> hanning = windowed(HanningWindow, ones);
  const float hamming_expected[] = {0.08f, 0.54f, 1.0f, 0.54f, 0.08f};
  const float hanning_expected[] = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(hamming[i], hamming_expected[i], 1e-7) << i;
    EXPECT_NEAR(hanning[i], hanning_expected[i], 1e-7) << i;
  }
}

TEST(Windows, MatchTheirClosedFormBitForBit) {
  // Length 2 is the smallest with a finite step; its angles are 0 and about 6.2832, so both
  // Hamming coefficients are near 0.08.
  for (int n : {2, 3, 400, 401, 512}) {
    SCOPED_TRACE(n);
    std::vector<float> frame(n);
    for (int i = 0; i < n; ++i) frame[i] = 1000.0f * std::sin(0.37f * i) + 3.0f;
    const std::vector<float> hamming = windowed(HammingWindow, frame);
    const std::vector<float> hanning = windowed(HanningWindow, frame);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(hamming[i], frame[i] * coefficient(0.54, 0.46, i, n)) << i;
      ASSERT_EQ(hanning[i], frame[i] * coefficient(0.5, 0.5, i, n)) << i;
    }
    // Symmetric within the rounding of the single-precision step.
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(coefficient(0.54, 0.46, i, n), coefficient(0.54, 0.46, n - 1 - i, n), 1e-6);
    }
  }
}

TEST(Windows, OnePointIsOne) {
  // The closed form would divide by n - 1 = 0 here, so a coefficient of 1 is expected instead.
  EXPECT_EQ(windowed(HammingWindow, {2.5f})[0], 2.5f);
  EXPECT_EQ(windowed(HanningWindow, {-7.0f})[0], -7.0f);
}

TEST(Windows, EachKindRebuildsItsTableOnlyWhenTheLengthChanges) {
  std::vector<float> frame(64, 1.0f);
  struct Step {
    Window window;
    int n;
    int allocations;
  };
  // The rows are one sequence and cannot be reordered: each count depends on the tables left by
  // the rows before it.
  const Step steps[] = {
      {HammingWindow, 37, 1},  // first use of this length
      {HammingWindow, 37, 0},  // reused
      {HanningWindow, 37, 1},  // the other kind has a table of its own
      {HammingWindow, 37, 0},  // untouched by the Hanning call
      {HammingWindow, 38, 1},  // replaced
      {HanningWindow, 37, 0},  // untouched by the Hamming call
      {HammingWindow, 37, 1},  // only the last length is kept
  };
  for (const Step& s : steps) {
    malloc_calls = 0;
    EXPECT_EQ(s.window(frame.data(), s.n), 1);
    EXPECT_EQ(malloc_calls, s.allocations) << s.n;
  }
}

TEST(Windows, FailedTableLeavesTheFrameAndIsBuiltAgainNextTime) {
  for (Window w : {HammingWindow, HanningWindow}) {
    std::vector<float> frame(9, 2.0f);
    ErrorString = nullptr;
    errno = 0;
    testing::internal::CaptureStderr();
    // Set after the capture starts, so that an allocation made by the capture cannot use up the
    // failure.
    fail_next = true;
    EXPECT_EQ(w(frame.data(), 9), -1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(ErrorString, "malloc failed");
    EXPECT_EQ(said, w == HanningWindow ? "error in Compute Hanning\n" : "");
    EXPECT_EQ(frame, std::vector<float>(9, 2.0f));
    malloc_calls = 0;
    EXPECT_EQ(w(frame.data(), 9), 1);
    EXPECT_EQ(malloc_calls, 1);  // retried, not a missing table used
    // Index 4 is the middle of nine points, where both windows are 1, so the sample stays 2.
    EXPECT_FLOAT_EQ(frame[4], 2.0f);
  }
}

TEST(Windows, NegativeLengthCannotSizeATable) {
  float frame[1] = {3.0f};
  ErrorString = nullptr;
  // A negative byte count converted to size_t lies near the top of its range, more than malloc can
  // provide.
  EXPECT_EQ(HammingWindow(frame, -4), -1);
  EXPECT_STREQ(ErrorString, "malloc failed");
  testing::internal::CaptureStderr();
  EXPECT_EQ(HanningWindow(frame, -4), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error in Compute Hanning\n");
  EXPECT_EQ(frame[0], 3.0f);
}

TEST(Windows, EmptyFrameNeedsNoTable) {
  malloc_calls = 0;
  // The null frame also requires that a zero length returns without touching the samples.
  EXPECT_EQ(HammingWindow(nullptr, 0), 1);
  EXPECT_EQ(HanningWindow(nullptr, 0), 1);
  EXPECT_EQ(malloc_calls, 0);
}

}  // namespace
