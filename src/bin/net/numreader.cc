// One-pass reading of decimal numbers for netscore's test-vector files.
#include "numreader.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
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

}  // namespace

NumberReader::NumberReader(FILE* stream) : stream_(stream), buffer_(kReadBuffer) {}

NumberReader::Result NumberReader::Read(long long* value) { return read_number(value); }
NumberReader::Result NumberReader::Read(float* value) { return read_number(value); }

template <typename T>
NumberReader::Result NumberReader::read_number(T* value) {
  if (!skip_space()) return kEnd;
  if (end_ - pos_ < kLookahead && !at_end_) refill();
  for (;;) {
    const char* limit = buffer_.data() + end_;
    const char* p = buffer_.data() + pos_;
    if (*p == '+' && p + 1 < limit && p[1] != '-' && p[1] != '+') ++p;
    const auto [ptr, ec] = std::from_chars(p, limit, *value);
    if (ptr == limit && !at_end_) {
      refill();  // the token may go on in the next piece of the file
      continue;
    }
    if (ptr == p || (ptr != limit && !is_space(*ptr))) return kNotANumber;
    pos_ = static_cast<std::size_t>(ptr - buffer_.data());
    if (ec == std::errc()) return kNumber;
    if constexpr (std::is_same_v<T, float>) {
      if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a float: take what C's input gives.
        *value = std::strtof(std::string(p, ptr).c_str(), nullptr);
        return kNumber;
      }
    }
    return kNotANumber;
  }
}

// Moves to the next token; false at the end of the input, with errno set as Read says.
bool NumberReader::skip_space() {
  for (;;) {
    while (pos_ < end_ && is_space(buffer_[pos_])) ++pos_;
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
  if (kept == buffer_.size()) {
    try {
      buffer_.resize(buffer_.size() * 2);
    } catch (const std::bad_alloc&) {
      at_end_ = true;  // a token too long to hold ends the input
      read_error_ = ENOMEM;
      return false;
    }
  }
  errno = 0;
  const std::size_t got = std::fread(buffer_.data() + kept, 1, buffer_.size() - kept, stream_);
  end_ += got;
  if (got == 0) {
    at_end_ = true;
    read_error_ = std::ferror(stream_) ? errno : 0;
  }
  return got > 0;
}

}  // namespace netscore
