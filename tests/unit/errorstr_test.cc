/*
 * Checks that SetErrorString returns the pointer it leaves in ErrorString: the system's text for a
 * known errno, the caller's fixed text for zero, negative or unknown numbers.
 */
#include "errorstr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(Errorstr, KnownErrnoGivesTheSystemTextElseTheFixedOne) {
  struct Case {
    int error_number;
    const char* expected;  // null: the system's own text
  };
  const Case cases[] = {
      {0, "fixed"}, {ENOENT, nullptr}, {ENOSPC, nullptr}, {99999, "fixed"}, {-1, "fixed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    // Set after SCOPED_TRACE, because library calls in between may change errno.
    errno = c.error_number;
    const char* got = SetErrorString("fixed");
    EXPECT_EQ(got, ErrorString);
    EXPECT_STREQ(got, c.expected != nullptr ? c.expected : std::strerror(c.error_number));
  }
}

TEST(Errorstr, ZeroNeverReadsAsSuccess) {
  errno = 0;
  EXPECT_STRNE(SetErrorString("fread failed"), "Success");
  EXPECT_EQ(SystemErrorText(0), nullptr);
}

}  // namespace
