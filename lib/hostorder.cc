// Host byte order probe and float byte reversal.
#include "hostorder.h"

#include <cstdint>
#include <cstring>

int HostOrder(void) {
  const std::int32_t one = 1;
  signed char lowest = 0;
  std::memcpy(&lowest, &one, 1);
  return lowest;
}

float SWAPF(float value) {
  // Work on the bit pattern so that no value (a signalling NaN included) is ever converted.
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  bits = __builtin_bswap32(bits);
  float swapped = 0;
  std::memcpy(&swapped, &bits, sizeof swapped);
  return swapped;
}
