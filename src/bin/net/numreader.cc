// One-pass reading of decimal numbers for netscore's test-vector files.
#include "numreader.h"

#include <bit>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>

namespace netscore {
namespace {

constexpr std::size_t kReadBuffer = std::size_t{1} << 20;
// Enough bytes kept in view that a token is almost never split by the end of the buffer.
constexpr std::size_t kLookahead = 128;

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The plain decimals that make up most test-vector files ([-]digits[.digits], at most 15
// digits) without the general parser: m / 10^k of two exact doubles is one correctly rounded
// division, and rounding that double to a float gives the correctly rounded float unless the
// double lies exactly on a midpoint between two floats (bits 0 to 28 of it 1 followed by
// zeros), which is left to std::from_chars. The result is therefore always from_chars's.
// Returns the end of the number, or null when the token is not of this form; last points at
// the end of the data, which is followed by a 0 byte.
const char* parse_plain_decimal(const char* p, const char* last, float* value) {
#if FLT_EVAL_METHOD == 0
  const bool negative = *p == '-';
  const char* q = p + negative;
  std::uint64_t m = 0;
  const char* digits_start = q;
  while (is_digit(*q) && q - digits_start < 16) m = m * 10 + static_cast<unsigned>(*q++ - '0');
  std::ptrdiff_t digits = q - digits_start;
  std::ptrdiff_t fraction = 0;
  if (*q == '.') {
    const char* fraction_start = ++q;
    while (is_digit(*q) && digits + (q - fraction_start) < 16)
      m = m * 10 + static_cast<unsigned>(*q++ - '0');
    fraction = q - fraction_start;
    digits += fraction;
  }
  if (digits == 0 || digits > 15 || (q != last && !is_space(*q))) return nullptr;
  const double d = static_cast<double>(m) / kPow10[fraction];
  if ((std::bit_cast<std::uint64_t>(d) & 0x1fffffff) == 0x10000000) return nullptr;
  const float f = static_cast<float>(d);
  *value = negative ? -f : f;
  return q;
#else
  (void)p, (void)last, (void)value;
  return nullptr;  // arithmetic in wider precision would round once more
#endif
}

}  // namespace

// One byte past the data is always 0, so that the digit loops below stop without bounds checks.
NumberReader::NumberReader(FILE* stream) : stream_(stream), buffer_(kReadBuffer + 1, '\0') {}

NumberReader::NumberReader(const char* begin, const char* end)
    : stream_(nullptr),
      memory_(begin),
      end_(static_cast<std::size_t>(end - begin)),
      at_end_(true) {}

std::size_t NumberReader::Unread(const char** data) const {
  *data = this->data() + pos_;
  return end_ - pos_;
}

NumberReader::Result NumberReader::Read(long long* value) { return read_number(value); }
NumberReader::Result NumberReader::Read(float* value) { return read_number(value); }

template <typename T>
NumberReader::Result NumberReader::read_number(T* value) {
  if (!skip_space()) return kEnd;
  if (end_ - pos_ < kLookahead && !at_end_) refill();
  for (;;) {
    const char* limit = data() + end_;
    const char* p = data() + pos_;
    if (*p == '+' && p + 1 < limit && p[1] != '-' && p[1] != '+') ++p;
    if constexpr (std::is_same_v<T, float>) {
      if (const char* end = parse_plain_decimal(p, limit, value)) {
        if (end == limit && !at_end_) {
          refill();
          continue;
        }
        pos_ = static_cast<std::size_t>(end - data());
        return kNumber;
      }
    }
    const auto [ptr, ec] = std::from_chars(p, limit, *value);
    if (ptr == limit && !at_end_) {
      refill();  // the token may go on in the next piece of the file
      continue;
    }
    if (ptr == p || (ptr != limit && !is_space(*ptr))) return kNotANumber;
    pos_ = static_cast<std::size_t>(ptr - data());
    if (ec == std::errc()) return kNumber;
    if (ec == std::errc::result_out_of_range) {
      if constexpr (std::is_same_v<T, float>) {
        // Too large or too small for a float: take what C's input gives.
        *value = std::strtof(std::string(p, ptr).c_str(), nullptr);
      } else {
        // A whole integer beyond the type's range is still a number, only a very large one:
        // a label of twenty digits is more classes than any network has, not an unreadable
        // token.
        *value = *p == '-' ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
      }
      return kNumber;
    }
    return kNotANumber;
  }
}

// Moves to the next token; false at the end of the input, with errno set as Read says.
bool NumberReader::skip_space() {
  for (;;) {
    const char* bytes = data();
    while (pos_ < end_ && is_space(bytes[pos_])) ++pos_;
    if (pos_ < end_) return true;
    if (at_end_ || !refill()) {
      errno = read_error_;
      return false;
    }
  }
}

// Keeps the unread tail, makes room after it and reads on; false when nothing more came.
bool NumberReader::refill() {
  const std::size_t kept = end_ - pos_;
  std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
  pos_ = 0;
  end_ = kept;
  const std::size_t capacity = buffer_.size() - 1;
  if (kept == capacity) {
    try {
      buffer_.resize(2 * capacity + 1);
    } catch (const std::bad_alloc&) {
      at_end_ = true;  // a token too long to hold ends the input
      read_error_ = ENOMEM;
      return false;
    }
  }
  errno = 0;
  const std::size_t got = std::fread(buffer_.data() + kept, 1, buffer_.size() - 1 - kept, stream_);
  end_ += got;
  buffer_[end_] = '\0';
  if (got == 0) {
    at_end_ = true;
    read_error_ = std::ferror(stream_) ? errno : 0;
  }
  return got > 0;
}

}  // namespace netscore
