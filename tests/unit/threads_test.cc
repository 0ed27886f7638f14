/*
 * Checks how a thread count is parsed and defaulted, how items are divided into parts, and that
 * running the parts calls each of them once. A count of 0 means that the text or the environment
 * variable was not valid. The expected ranges follow from walking the parts in order.
 */
#include "threads.hh"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

TEST(Threads, ParseThreadCountTakesOnlyWholeCountsInRange) {
  struct Case {
    const char* text;
    int count;
  };
  // The limit is tried on both sides, 1024 and 1025. The last text is too large even for a 64-bit
  // integer and must be refused, not wrapped or clamped.
  const Case cases[] = {{"1", 1},
                        {"8", 8},
                        {"1024", 1024},
                        {"1025", 0},
                        {"0", 0},
                        {"-2", 0},
                        {" 4", 0},
                        {"4 ", 0},
                        {"4x", 0},
                        {"", 0},
                        {"+4", 0},
                        {"0x10", 0},
                        {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(speechkit::ParseThreadCount(c.text), c.count);
  }
  EXPECT_EQ(speechkit::ParseThreadCount(nullptr), 0);
}

TEST(Threads, DefaultThreadCountReadsTheVariableAndNamesABadOne) {
  std::string error;
  ASSERT_EQ(setenv("SPEECHKIT_THREADS", "3", 1), 0);
  EXPECT_EQ(speechkit::DefaultThreadCount(&error), 3);
  ASSERT_EQ(setenv("SPEECHKIT_THREADS", "many", 1), 0);
  EXPECT_EQ(speechkit::DefaultThreadCount(&error), 0);
  EXPECT_EQ(error, "SPEECHKIT_THREADS=many: not a thread count from 1 to 1024");
  // Without the variable the count depends on the machine, so only its lower bound is checked.
  ASSERT_EQ(unsetenv("SPEECHKIT_THREADS"), 0);
  EXPECT_GE(speechkit::DefaultThreadCount(&error), 1);
}

TEST(Threads, PartsCoverTheItemsContiguouslyAndEvenly) {
  for (std::size_t n : {0u, 1u, 5u, 64u, 1001u}) {
    for (std::size_t parts : {1u, 2u, 3u, 7u, 64u, 2000u}) {
      std::size_t expected_begin = 0;
      for (std::size_t p = 0; p < parts; ++p) {
        std::size_t begin, end;
        speechkit::PartRange(n, parts, p, &begin, &end);
        ASSERT_EQ(begin, expected_begin);
        // Part sizes differ by at most one: 5 items in 3 parts give sizes of 1 or 2. With 2000
        // parts, most ranges are empty but still follow on from each other.
        ASSERT_LE(end - begin, n / parts + 1);
        ASSERT_GE(end - begin, n / parts);
        expected_begin = end;
      }
      EXPECT_EQ(expected_begin, n);
    }
  }
}

TEST(Threads, EveryPartRunsExactlyOnceWhateverTheThreadCount) {
  for (int threads : {1, 2, 3, 8, 40}) {
    for (std::size_t parts : {0u, 1u, 2u, 5u, 100u}) {
      // The counters are atomic because parts may run on different threads. A skipped part would
      // leave 0 and a repeated one 2.
      std::vector<std::atomic<int>> runs(parts);
      EXPECT_TRUE(speechkit::RunParts(threads, parts, [&](std::size_t p) { runs[p]++; }));
      for (std::size_t p = 0; p < parts; ++p) ASSERT_EQ(runs[p].load(), 1) << threads << " " << p;
    }
  }
}

}  // namespace
