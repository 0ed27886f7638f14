/*
 * Checks the conversions between number arrays and arrays of C strings, including empty arrays and
 * failed allocations. The string arrays are released with FreeStrArray, which needs the element
 * count, and the number arrays with free. The last test fails each allocation in turn and requires
 * a null result with nothing left allocated.
 */
#include "strarray.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "errorstr.h"

#define ALLOC_FAILURE_MALLOC
#define ALLOC_FAILURE_FREE
#include "alloc_failure.h"

namespace {

// Copies the strings and releases the array, so count must be the number it was made with and the
// caller must not use the pointer again.
std::vector<std::string> strings_of(char** a, int count) {
  std::vector<std::string> out(a, a + count);
  FreeStrArray(a, count);
  return out;
}

TEST(Strarray, FormatsNumbers) {
  const float floats[] = {10.0f, 1.0f, -0.5f, 3.14159274f, 1e10f};
  EXPECT_EQ(strings_of(FloatArray2StrArray(floats, 5), 5),
            (std::vector<std::string>{"10.000000", "1.000000", "-0.500000", "3.141593",
                                      "10000000000.000000"}));
  // The lowest int is written as a subtraction because 2147483648 itself does not fit an int.
  const int ints[] = {-3, 0, 2147483647, -2147483647 - 1};
  EXPECT_EQ(strings_of(IntArray2StrArray(ints, 4), 4),
            (std::vector<std::string>{"-3", "0", "2147483647", "-2147483648"}));
  EXPECT_EQ(strings_of(Str2StrArray("a b"), 1), std::vector<std::string>{"a b"});
}

TEST(Strarray, ReadsNumbersAsAtoiAndAtofDo) {
  char texts[][8] = {"12", " -7", "12abc", "x", "", "2.5e1"};
  char* strings[6];
  for (int i = 0; i < 6; ++i) strings[i] = texts[i];
  int* ints = StrArray2IntArray(strings, 6);
  ASSERT_NE(ints, nullptr);
  // Reading stops at the first character that can't continue the number, so "2.5e1" gives 2 here
  // and 25 as a float below.
  EXPECT_EQ(std::vector<int>(ints, ints + 6), (std::vector<int>{12, -7, 12, 0, 0, 2}));
  std::free(ints);
  float* floats = StrArray2FloatArray(strings, 6);
  ASSERT_NE(floats, nullptr);
  EXPECT_EQ(std::vector<float>(floats, floats + 6),
            (std::vector<float>{12.0f, -7.0f, 12.0f, 0.0f, 0.0f, 25.0f}));
  std::free(floats);
}

TEST(Strarray, EmptyArraysAreValid) {
  char** none = IntArray2StrArray(nullptr, 0);
  ASSERT_NE(none, nullptr);
  FreeStrArray(none, 0);
  int* ints = StrArray2IntArray(nullptr, 0);
  ASSERT_NE(ints, nullptr);
  std::free(ints);
  // A null array is accepted even with a count that isn't zero.
  FreeStrArray(nullptr, 3);
}

TEST(Strarray, AllocationFailuresReleaseEveryStringMade) {
  const float floats[] = {1.0f, 2.0f, 3.0f};
  char text[] = "7";
  char* strings[] = {text, text, text};
  // Three strings take four allocations, one for the array and one for each string. Failing the
  // fourth leaves three blocks that must be released.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    ErrorString = nullptr;
    char** made = nullptr;
    long left = 0;
    {
      FailNthAllocation fail(n);
      made = FloatArray2StrArray(floats, 3);
      left = alloc_failure::live;
    }
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(left, 0);
    EXPECT_STREQ(ErrorString, "malloc failed");
  }
  for (int n = 1; n <= 2; ++n) {
    FailNthAllocation fail(n);
    ErrorString = nullptr;
    EXPECT_EQ(Str2StrArray("x"), nullptr);
    EXPECT_EQ(alloc_failure::live, 0);
    EXPECT_STREQ(ErrorString, "malloc failed");
  }
  {
    FailNthAllocation fail(1);
    EXPECT_EQ(StrArray2IntArray(strings, 3), nullptr);
  }
  {
    FailNthAllocation fail(1);
    EXPECT_EQ(StrArray2FloatArray(strings, 3), nullptr);
  }
}

}  // namespace
