#include "preemphasis.h"

#include <gtest/gtest.h>

#include <cmath>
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

// Where the difference of 1 and a tiny product needs more bits than the extended format holds,
// the extended result is rounded twice (to the extended format, then to float) and can differ
// from the exactly rounded difference: 1 - a * q lies just below a float midpoint here, lands
// on it in extended precision and rounds up to 1.0 from there.
TEST(Preemphasis, KeepsTheExtendedRoundingWhereItDiffersFromAFusedResult) {
  struct Case {
    float a, q;
  };
  const Case cases[] = {
      {0x1.002002p+0f, 0x1.ffc004p-26f},
      {0x1.004008p+0f, 0x1.ff801p-26f},
      {0x1.015264p+0f, 0x1.fd5eb2p-26f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    std::vector<float> frame = {5.0f, 1.0f, c.q, 1.0f, 2.0f};
    Preemphasis(c.a, c.q, frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(frame[0], 5.0f);
    EXPECT_EQ(frame[1], 1.0f);                   // against the previous sample q
    EXPECT_EQ(frame[3], 1.0f);                   // against the unfiltered q before it
    EXPECT_NE(std::fma(-c.a, c.q, 1.0f), 1.0f);  // the exactly rounded difference is below 1
    EXPECT_EQ(frame[2], static_cast<float>(static_cast<long double>(c.q) - c.a * 1.0L));
    EXPECT_EQ(frame[4], static_cast<float>(2.0L - c.a * 1.0L));
  }
}

}  // namespace
