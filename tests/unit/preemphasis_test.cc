#include "preemphasis.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TEST(Preemphasis, FiltersAgainstThePreviousSampleAndTheUnfilteredInput) {
  struct Case {
    const char* name;
    float a, previous;
    std::vector<float> frame, expected;
  };
  const Case cases[] = {
      {"worked example", 0.95f, 0.0f, {1, 1, 1}, {1, 1, 1.0f - 0.95f}},
      {"frame[1] uses the previous sample, not frame[0]", 0.5f, 4.0f, {10, 2, 6}, {10, 0, 5}},
      {"one point is left alone", 0.97f, 100.0f, {5}, {5}},
      {"no points", 0.97f, 100.0f, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> frame = c.frame;
    Preemphasis(c.a, c.previous, frame.data(), static_cast<int>(frame.size()));
    ASSERT_EQ(frame.size(), c.expected.size());
    for (std::size_t i = 0; i < frame.size(); ++i) EXPECT_FLOAT_EQ(frame[i], c.expected[i]) << i;
  }
}

// Each output is the difference formed in extended precision and rounded once, for speech
// samples and for fractional values alike.
TEST(Preemphasis, RoundsEachResultOnceFromExtendedPrecision) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_real_distribution<float> fraction(-1.0f, 1.0f);
  for (bool speech : {true, false}) {
    SCOPED_TRACE(speech ? "16-bit samples" : "fractions");
    std::vector<float> input(1001);
    for (float& x : input) x = speech ? static_cast<float>(sample(random)) : fraction(random);
    std::vector<float> frame = input;
    const float a = speech ? 0.97f : 0.9372f, previous = speech ? -123.0f : 0.25f;
    Preemphasis(a, previous, frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(frame[0], input[0]);
    for (std::size_t i = 1; i < input.size(); ++i) {
      const long double q = i == 1 ? previous : input[i - 1];
      const float expected = static_cast<float>(static_cast<long double>(input[i]) - a * q);
      ASSERT_EQ(frame[i], expected) << i;
    }
  }
}

}  // namespace
