// Exact sums of single-precision values and of their squares, for training rules whose result
// must not depend on the order in which vectors are added (threads, machines).
#ifndef SRC_BIN_CBTRAIN_MPI_EXACTSUM_H_
#define SRC_BIN_CBTRAIN_MPI_EXACTSUM_H_

#include <cstdint>
#include <cstring>

namespace cbexact {

// A fixed-point number in units of 2^-kUnitExponent, held as little-endian limbs of 32 bits
// each stored in a signed 64-bit word. Every addition puts less than 2^32 into any one word, so
// 2^30 additions can be made before Normalize must carry the excess upwards; the words of two
// normalized sums can then be added as plain integers (which is what a reduction over threads
// or MPI ranks does with MPI_SUM), because integer addition is exact and associative.
//
// FloatSum holds any sum of up to 2^40 floats: a float is m * 2^e with |m| < 2^24 and
// e >= -149, so 149 + 128 + 40 bits suffice (ten limbs). SquareSum holds, with its sign, any sum
// of up to 2^46 products of two floats, and the terms of a squared distance expanded as
// |x|^2 - 2 c.x + |c|^2 over as many components: 298 + 256 + 46 + 3 bits (twenty limbs).
template <int Limbs, int UnitExponent>
struct FixedSum {
  static constexpr int kLimbs = Limbs;
  static constexpr int kUnitExponent = UnitExponent;
  std::int64_t limb[Limbs];
};

using FloatSum = FixedSum<10, 149>;
using SquareSum = FixedSum<20, 298>;

// Sets every limb to zero.
template <int L, int U>
inline void Clear(FixedSum<L, U>* s) {
  for (int i = 0; i < L; ++i) s->limb[i] = 0;
}

// Adds a finite float exactly. A NaN or an infinity must be refused before (IsFiniteFloat).
// A float with biased exponent b > 0 is (2^23 + fraction) * 2^(b - 150), which in units of
// 2^-149 sits at bit b - 1; a subnormal (b = 0) is fraction * 2^-149, at bit 0.
inline void AddFloat(FloatSum* s, float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const std::uint32_t biased = (bits >> 23) & 0xff;
  const std::uint64_t mantissa = (bits & 0x7fffffu) | (biased != 0 ? 0x800000u : 0u);
  const std::uint32_t position = biased != 0 ? biased - 1 : 0;
  const std::uint64_t value = mantissa << (position & 31);  // below 2^55: two limbs
  const std::int64_t sign = (bits >> 31) != 0 ? -1 : 1;
  std::int64_t* limb = s->limb + (position >> 5);
  limb[0] += sign * static_cast<std::int64_t>(value & 0xffffffffu);
  limb[1] += sign * static_cast<std::int64_t>(value >> 32);
}

// Adds the square of a finite float exactly: mantissa^2 * 2^(2 (b - 150)), at bit 2 (b - 1) in
// units of 2^-298 (bit 0 for a subnormal).
inline void AddSquare(SquareSum* s, float d) {
  std::uint32_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const std::uint32_t biased = (bits >> 23) & 0xff;
  const std::uint64_t mantissa = (bits & 0x7fffffu) | (biased != 0 ? 0x800000u : 0u);
  const std::uint32_t position = biased != 0 ? 2 * (biased - 1) : 0;
  const unsigned __int128 value = static_cast<unsigned __int128>(mantissa * mantissa)
                                  << (position & 31);  // below 2^79: three limbs
  std::int64_t* limb = s->limb + (position >> 5);
  limb[0] += static_cast<std::int64_t>(static_cast<std::uint64_t>(value) & 0xffffffffu);
  limb[1] += static_cast<std::int64_t>(static_cast<std::uint64_t>(value >> 32) & 0xffffffffu);
  limb[2] += static_cast<std::int64_t>(static_cast<std::uint64_t>(value >> 64));
}

// Adds factor * c * sum exactly, for a normalized sum of floats, a float c and |factor| < 2^8.
void AddProduct(SquareSum* s, const FloatSum& sum, float c, int factor);

// Adds count * c^2 exactly (count < 2^40).
void AddScaledSquare(SquareSum* s, float c, std::uint64_t count);

// Carries every limb's excess into the next one, so that every limb but the top one lies in
// [0, 2^32) and the top one holds the sign. The value is unchanged.
template <int L, int U>
void Normalize(FixedSum<L, U>* s);

// Adds b to a limb by limb (both normalized, or together fewer than 2^30 additions since).
template <int L, int U>
inline void Merge(FixedSum<L, U>* a, const FixedSum<L, U>& b) {
  for (int i = 0; i < L; ++i) a->limb[i] += b.limb[i];
}

// The float nearest to the sum divided by count (count >= 1), ties to even: the one rounding
// of the exact quotient. Normalizes s first.
float MeanAsFloat(FloatSum* s, std::uint64_t count);

// The double nearest to the sum divided by count (count >= 1), ties to even.
double MeanAsDouble(SquareSum* s, std::uint64_t count);

// True for a float that is neither infinite nor NaN.
inline bool IsFiniteFloat(float x) { return x - x == 0.0f; }

}  // namespace cbexact

#endif  // SRC_BIN_CBTRAIN_MPI_EXACTSUM_H_
