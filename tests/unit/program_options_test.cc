// The shared command-line pieces: --help and --version before "--", and option values read
// whole or refused.
#include "program_options.hh"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using speechkit::LongOption;

LongOption find(std::vector<const char*> args) {
  args.insert(args.begin(), "prog");
  return speechkit::FindHelpOrVersion(static_cast<int>(args.size()),
                                      const_cast<char* const*>(args.data()));
}

TEST(ProgramOptions, HelpOrVersionOnlyBeforeTheOperands) {
  EXPECT_EQ(find({}), LongOption::kNone);
  EXPECT_EQ(find({"-x", "--help"}), LongOption::kHelp);
  EXPECT_EQ(find({"--version", "--help"}), LongOption::kVersion);
  EXPECT_EQ(find({"--", "--help"}), LongOption::kNone);  // a file named --help
  EXPECT_EQ(find({"--helpful", "-h"}), LongOption::kNone);
}

TEST(ProgramOptions, WholeNumbersTakeTheWholeTextWithinBounds) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  };
  const Case cases[] = {
      {"0", true, 0}, {"1000", true, 1000}, {"-1", false, 0},  {"1001", false, 0},
      {"", false, 0}, {"12x", false, 0},    {"1e3", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    long long v = -7;
    EXPECT_EQ(speechkit::ParseWhole(c.text, 0, 1000, &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : -7);  // untouched on failure
  }
}

TEST(ProgramOptions, UnsignedRefusesAMinusThatWouldWrap) {
  unsigned long long v = 0;
  EXPECT_TRUE(speechkit::ParseUnsigned("18446744073709551615", &v));
  EXPECT_EQ(v, std::numeric_limits<unsigned long long>::max());
  for (const char* text : {"-1", " -1", "18446744073709551616", "", "5 "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(speechkit::ParseUnsigned(text, &v));
  }
}

TEST(ProgramOptions, RealsAreFiniteAndRoundedOnce) {
  float f = 0;
  // Halfway between two floats as a double would round twice through strtod; read as a float
  // it rounds once, to even.
  EXPECT_TRUE(speechkit::ParseFinite("1.0000000596046447753906250000000001", &f));
  EXPECT_EQ(f, 1.0f + 0x1p-23f);
  double d = 0;
  EXPECT_TRUE(speechkit::ParseFinite("0.25", &d));
  EXPECT_EQ(d, 0.25);
  for (const char* text : {"nan", "inf", "-inf", "1e39", "", "1.5x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(speechkit::ParseFinite(text, &f));
  }
  EXPECT_FALSE(speechkit::ParseFinite("1e309", &d));
}

}  // namespace
