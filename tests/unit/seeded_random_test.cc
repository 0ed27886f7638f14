/*
 * Checks the generator three ways: its stream against fixed reference outputs, its indexed form
 * against successive draws from the same seed, and the range of its bounded and floating-point
 * draws.
 */
#include "seeded_random.hh"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SeededRandom, GivesSplitMix64sPublishedSequence) {
  // The first outputs of SplitMix64 from state 0, as its authors' reference code gives them.
  speechkit::SeededRandom r(0);
  EXPECT_EQ(r.Next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(r.Next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(r.Next(), 0x06c45d188009454fULL);
}

TEST(SeededRandom, AtIsTheValueAtThatPlaceOfTheSequence) {
  for (std::uint64_t seed : {0ULL, 1ULL, 0x6d656c636570ULL, ~0ULL}) {
    speechkit::SeededRandom r(seed);
    for (std::uint64_t i = 0; i < 100; ++i)
      ASSERT_EQ(speechkit::SeededRandom::At(seed, i), r.Next());
  }
}

TEST(SeededRandom, BelowStaysInRangeAndUniformIsBelowOne) {
  speechkit::SeededRandom r(7);
  // The last bound is just over half the 64-bit range, so almost half of the raw outputs lie at or
  // above it and an unreduced draw would soon fail.
  for (std::uint64_t n : {1ULL, 2ULL, 3ULL, 10ULL, (1ULL << 63) + 1}) {
    for (int k = 0; k < 1000; ++k) ASSERT_LT(r.Below(n), n);
  }
  for (int k = 0; k < 1000; ++k) {
    const float u = r.Uniform();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
  }
}

}  // namespace
