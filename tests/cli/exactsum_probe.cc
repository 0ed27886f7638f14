// Test driver for the exact sums: reads "parts", a float c and then floats x, the floats as
// 8-digit hexadecimal bit patterns (white-space separated) from standard input, adds the x into
// `parts` separate sums (value i into sum i mod parts), merges the sums in reverse order and
// prints, in hexadecimal, the bits of the mean of the x as a float, of the mean of their squares
// as a double, and of the mean of (x - c)^2 as a double, found from the sums as the trainer does.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "exactsum.h"

int main() {
  int parts = 0;
  if (std::scanf("%d", &parts) != 1 || parts < 1) return 1;
  std::vector<cbexact::FloatSum> sums(static_cast<std::size_t>(parts));
  std::vector<cbexact::SquareSum> squares(static_cast<std::size_t>(parts));
  for (int p = 0; p < parts; ++p) {
    cbexact::Clear(&sums[p]);
    cbexact::Clear(&squares[p]);
  }
  unsigned c_bits = 0;
  if (std::scanf("%x", &c_bits) != 1) return 1;
  float c;
  std::memcpy(&c, &c_bits, sizeof c);
  std::uint64_t count = 0;
  for (unsigned bits; std::scanf("%x", &bits) == 1; ++count) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    cbexact::AddFloat(&sums[count % parts], x);
    cbexact::AddSquare(&squares[count % parts], x);
  }
  if (count == 0) return 1;
  for (int p = parts - 1; p >= 1; --p) {
    cbexact::Normalize(&sums[p]);
    cbexact::Normalize(&squares[p]);
    cbexact::Merge(&sums[0], sums[p]);
    cbexact::Merge(&squares[0], squares[p]);
  }
  cbexact::Normalize(&sums[0]);
  cbexact::Normalize(&squares[0]);
  cbexact::SquareSum distance = squares[0];
  cbexact::AddProduct(&distance, sums[0], c, -2);
  cbexact::AddScaledSquare(&distance, c, count);
  const double mean_distance = cbexact::MeanAsDouble(&distance, count);
  float mean = cbexact::MeanAsFloat(&sums[0], count);
  double mean_square = cbexact::MeanAsDouble(&squares[0], count);
  std::uint32_t mean_bits;
  std::uint64_t square_bits, distance_bits;
  std::memcpy(&mean_bits, &mean, sizeof mean_bits);
  std::memcpy(&square_bits, &mean_square, sizeof square_bits);
  std::memcpy(&distance_bits, &mean_distance, sizeof distance_bits);
  std::printf("%08x %016" PRIx64 " %016" PRIx64 "\n", mean_bits, square_bits, distance_bits);
  return 0;
}
