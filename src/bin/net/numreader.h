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

  FILE* stream_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  int read_error_ = 0;  // the cause of a failed read, 0 at a plain end of file
};

}  // namespace netscore

#endif  // SRC_BIN_NET_NUMREADER_H_
