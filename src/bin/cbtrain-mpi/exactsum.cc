// Exact fixed-point sums of floats and of their squares, and their correctly rounded means.
#include "exactsum.h"

#include <cmath>
#include <cstring>

namespace cbexact {
namespace {

constexpr std::uint64_t kLimbMask = 0xffffffffu;

// The magnitude of a normalized sum as unsigned limbs, and its sign.
template <int L, int U>
bool magnitude(const FixedSum<L, U>& s, std::uint32_t* out) {
  bool negative = s.limb[L - 1] < 0;
  std::uint64_t borrow = 1;  // two's complement negation: invert and add one
  for (int i = 0; i < L; ++i) {
    std::uint64_t v = static_cast<std::uint64_t>(s.limb[i]) & kLimbMask;
    if (negative) {
      v = (~v & kLimbMask) + borrow;
      borrow = v >> 32;
      v &= kLimbMask;
    }
    out[i] = static_cast<std::uint32_t>(v);
  }
  return negative;
}

// The value mag * 2^-unit_exponent / count rounded to nearest, ties to even, with `precision`
// significant bits and no bit below 2^min_exponent; mag has `limbs` limbs.
double round_quotient(const std::uint32_t* mag, int limbs, std::uint64_t count, int unit_exponent,
                      int precision, int min_exponent) {
  // Zero limbs below the value, so that the quotient always carries more bits than the result
  // keeps plus its rounding bit: the smallest nonzero sum (one unit) over the largest count
  // (below 2^64) is still 2^(32 kExtra - 64) in the quotient's unit, at least 2^64 with four
  // limbs, so the 53 bits of a double are all quotient bits and what is left over only decides
  // the sticky bit (two limbs would leave a tiny sum over a few thousand vectors with fewer
  // bits than the result keeps, truncated instead of rounded).
  constexpr int kExtra = 4;
  const int n = limbs + kExtra;
  std::uint32_t q[SquareSum::kLimbs + kExtra];  // the widest sum there is
  unsigned __int128 rem = 0;
  for (int i = n - 1; i >= 0; --i) {
    std::uint64_t digit = i >= kExtra ? mag[i - kExtra] : 0;
    unsigned __int128 cur = (rem << 32) | digit;
    q[i] = static_cast<std::uint32_t>(cur / count);
    rem = cur % count;
  }
  const int q_exponent = -unit_exponent - 32 * kExtra;  // q's unit is 2^q_exponent
  int top = -1;
  for (int i = n - 1; i >= 0 && top < 0; --i)
    if (q[i] != 0) top = 32 * i + (31 - __builtin_clz(q[i]));
  if (top < 0) return 0.0;  // no bit of the quotient above 2^q_exponent: rounds to zero
  // Keep `precision` bits from the top, but none below 2^min_exponent.
  int shift = top - (precision - 1);
  if (shift + q_exponent < min_exponent) shift = min_exponent - q_exponent;
  auto bit = [&](int b) -> int { return b < 0 || b >= 32 * n ? 0 : (q[b >> 5] >> (b & 31)) & 1; };
  std::uint64_t mantissa = 0;
  for (int b = top; b >= shift; --b)
    mantissa = (mantissa << 1) | static_cast<std::uint64_t>(bit(b));
  int half = bit(shift - 1);
  bool sticky = rem != 0;
  for (int b = shift - 2; b >= 0 && !sticky; --b) sticky = bit(b) != 0;
  if (half && (sticky || (mantissa & 1))) ++mantissa;
  return std::ldexp(static_cast<double>(mantissa), shift + q_exponent);
}

}  // namespace

namespace {

// Adds value * 2^position (in units of the sum) to the limbs, a signed value of any size that a
// 128-bit integer holds, cut into 32-bit pieces with the sign carried by the last one.
void add_signed(SquareSum* s, __int128 value, int position) {
  int k = position >> 5;
  value *= static_cast<__int128>(1) << (position & 31);  // |value| < 2^126 by the callers' bounds
  while (value != 0 && value != -1 && k < SquareSum::kLimbs - 1) {
    const __int128 low = value & 0xffffffff;
    s->limb[k++] += static_cast<std::int64_t>(low);
    value = (value - low) >> 32;  // exact: floor division of what is left
  }
  s->limb[k] += static_cast<std::int64_t>(value);
}

// c = sign * mantissa * 2^(position - 149), position the bit of its mantissa's unit in units of
// 2^-149 (as AddFloat places it).
void place(float c, int* sign, std::int64_t* mantissa, int* position) {
  std::uint32_t bits;
  std::memcpy(&bits, &c, sizeof bits);
  const std::uint32_t biased = (bits >> 23) & 0xff;
  *mantissa = static_cast<std::int64_t>((bits & 0x7fffffu) | (biased != 0 ? 0x800000u : 0u));
  *position = biased != 0 ? static_cast<int>(biased) - 1 : 0;
  *sign = (bits >> 31) != 0 ? -1 : 1;
}

}  // namespace

void AddProduct(SquareSum* s, const FloatSum& sum, float c, int factor) {
  int sign, position;
  std::int64_t mantissa;
  place(c, &sign, &mantissa, &position);
  if (mantissa == 0) return;
  // Each limb of the sum (below 2^32, the top one signed) times the mantissa (below 2^24) and
  // the factor stays below 2^64; units multiply: 2^-149 * 2^-149 = 2^-298.
  for (int i = 0; i < FloatSum::kLimbs; ++i) {
    if (sum.limb[i] == 0) continue;
    const __int128 term = static_cast<__int128>(sum.limb[i]) * (mantissa * sign * factor);
    add_signed(s, term, 32 * i + position);
  }
}

void AddScaledSquare(SquareSum* s, float c, std::uint64_t count) {
  int sign, position;
  std::int64_t mantissa;
  place(c, &sign, &mantissa, &position);
  if (mantissa == 0 || count == 0) return;
  const __int128 term = static_cast<__int128>(mantissa * mantissa) * static_cast<__int128>(count);
  add_signed(s, term, 2 * position);
}

template <int L, int U>
void Normalize(FixedSum<L, U>* s) {
  for (int i = 0; i < L - 1; ++i) {
    std::int64_t carry = s->limb[i] >> 32;  // arithmetic shift: floor division by 2^32
    s->limb[i] -= carry * (std::int64_t{1} << 32);
    s->limb[i + 1] += carry;
  }
}

template void Normalize(FloatSum* s);
template void Normalize(SquareSum* s);

float MeanAsFloat(FloatSum* s, std::uint64_t count) {
  Normalize(s);
  std::uint32_t mag[FloatSum::kLimbs];
  bool negative = magnitude(*s, mag);
  // A float has 24 significant bits and none below 2^-149; the mean of finite floats is no
  // larger than the largest of them, so the result is finite.
  float mean = static_cast<float>(
      round_quotient(mag, FloatSum::kLimbs, count, FloatSum::kUnitExponent, 24, -149));
  return negative ? -mean : mean;
}

double MeanAsDouble(SquareSum* s, std::uint64_t count) {
  Normalize(s);
  std::uint32_t mag[SquareSum::kLimbs];
  bool negative = magnitude(*s, mag);
  double mean = round_quotient(mag, SquareSum::kLimbs, count, SquareSum::kUnitExponent, 53, -1074);
  return negative ? -mean : mean;
}

}  // namespace cbexact
