// The toolkit's seeded pseudo-random generator: SplitMix64 (Steele, Lea and Flood, "Fast
// splittable pseudorandom number generators", 2014). The same seed gives the same numbers on
// every host and with every C library, unlike rand() and <random>'s distributions. Private to
// the toolkit's C++ code (no C callers).
#ifndef LIB_SEEDED_RANDOM_HH_
#define LIB_SEEDED_RANDOM_HH_

#include <cstdint>

namespace speechkit {

class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}

  // The next 64 random bits: the state advances by 0x9e3779b97f4a7c15 and is then mixed.
  std::uint64_t Next() { return Mix(state_ += kGamma); }

  // The i-th value (counting from 0) of the sequence that SeededRandom(seed) gives, without
  // drawing the ones before it: for uses that need a value by its place, such as a dither indexed
  // by the sample's position, whatever order the places are visited in.
  static std::uint64_t At(std::uint64_t seed, std::uint64_t i) {
    return Mix(seed + (i + 1) * kGamma);
  }

  // A number in [0, 1): the top 24 bits of Next() times 2^-24, exact in single precision.
  float Uniform() { return static_cast<float>(Next() >> 40) * 0x1p-24f; }

  // A whole number in [0, n) for n >= 1, without the bias of a plain remainder: draws below
  // the largest multiple of n are kept, others drawn again.
  std::uint64_t Below(std::uint64_t n) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    std::uint64_t x;
    do x = Next();
    while (x >= limit);
    return x % n;
  }

 private:
  static constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
  static std::uint64_t Mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

}  // namespace speechkit

#endif  // LIB_SEEDED_RANDOM_HH_
