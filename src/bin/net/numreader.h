// Reading of white-space separated numbers for netscore's test-vector files: one pass through
// one large buffer, every number parsed straight out of it with std::from_chars, so that it
// reads the same in every locale.
#ifndef SRC_BIN_NET_NUMREADER_H_
#define SRC_BIN_NET_NUMREADER_H_

#include <cstdio>
#include <vector>

namespace netscore {

class NumberReader {
 public:
  enum Result { kNumber, kEnd, kNotANumber };

  explicit NumberReader(FILE* stream);  // may throw std::bad_alloc

  // Reads the numbers in [begin, end) of memory the caller keeps; *end must be readable and
  // white space or a 0 byte. The end of the range is the end of the input.
  NumberReader(const char* begin, const char* end);

  // The bytes read from the stream but not yet taken as numbers: at *data, their count
  // returned. They stay valid until the next Read.
  std::size_t Unread(const char** data) const;

  // Reads the next token as an integer or a float. kEnd at the end of the input, with errno
  // holding the cause of a failed read (0 at a plain end of file); kNotANumber when the token
  // is not wholly a number of that type. A leading plus sign is allowed, as in C's formatted
  // input; a float too large or too small reads as C's strtof reads it (an infinity, or zero
  // or a subnormal), an integer beyond the range of long long as its largest or smallest
  // value.
  Result Read(long long* value);
  Result Read(float* value);

 private:
  template <typename T>
  Result read_number(T* value);
  bool skip_space();
  bool refill();

  const char* data() const { return memory_ != nullptr ? memory_ : buffer_.data(); }

  FILE* stream_;
  std::vector<char> buffer_;
  const char* memory_ = nullptr;  // the caller's bytes, in place of buffer_
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  int read_error_ = 0;  // the cause of a failed read, 0 at a plain end of file
};

}  // namespace netscore

#endif  // SRC_BIN_NET_NUMREADER_H_
