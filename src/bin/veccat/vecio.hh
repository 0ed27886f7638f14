// Feature and codebook files in and out of the toolkit: the vector file (count and dimension as
// text lines, an order byte, raw floats), NumPy .npy (float32, C order) and plain text, plus an
// output that never destroys what it did not make. Shared by veccat, cbencode and spconv.
#ifndef SRC_BIN_VECCAT_VECIO_HH_
#define SRC_BIN_VECCAT_VECIO_HH_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vecio {

// Rows x columns floats, row after row.
struct Matrix {
  std::size_t rows = 0, columns = 0;
  std::vector<float> values;
};

enum class Kind { kVector, kNpy, kText };

// Reads all of f. Returns false with *why set when a read fails.
bool read_all(FILE* f, std::vector<unsigned char>* bytes, std::string* why);

// The kind of a file from its bytes: .npy by its magic, a vector file when two head numbers are
// followed by an order byte of 0 or 1, text otherwise.
Kind kind_of(const std::vector<unsigned char>& bytes);

// Parses bytes of the given kind into *m. A vector file in either byte order; a .npy of
// float32 in either byte order, C order, one or two dimensions (one dimension: one column); text
// with one vector a line, blank lines skipped, every line with the same number of values.
// Returns false with *why set.
bool parse(const std::vector<unsigned char>& bytes, Kind kind, Matrix* m, std::string* why);

// Writers; each returns false when a write fails (errno then says why).
bool write_vector_file(FILE* f, const Matrix& m);  // host order, order byte of the host
// A .npy header for rows x columns items of descr (a dict literal such as "'<i4'" or a list of
// fields); columns 0 makes a one-dimensional shape (rows,).
bool write_npy_header(FILE* f, const char* descr, std::size_t rows, std::size_t columns);
bool write_npy(FILE* f, const Matrix& m);   // '<f4' or '>f4' as the host stores floats
bool write_text(FILE* f, const Matrix& m);  // "%.9g" values, one vector a line

// The kind named by -t (vec, npy, text) or by a file name's extension (.vec and .code: vector
// file, .npy, .txt); false when there is none.
bool kind_from_name(const std::string& text, bool is_extension, Kind* kind);

// "'<f4'" or "'>f4'" / "'<i4'" or "'>i4'": the .npy descr of the host's floats and ints.
const char* host_float_descr();
const char* host_int_descr();

// An output file written safely. A regular file (or a missing one) is written to a temporary
// file beside it and renamed over it at commit, keeping an existing file's permission bits, so
// a failed run leaves the old file whole and removes only the temporary it made. A device or
// FIFO is written in place and never removed or truncated; a symbolic link is refused (replacing
// it would destroy the link, writing through it a file elsewhere). "-" or an empty name is
// standard output.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Opens name; returns false with *why set.
  bool open(const std::string& name, std::string* why);
  FILE* stream() const { return fp_; }
  const std::string& name() const { return name_; }

  // Ends the output: flushes, closes and renames into place. ok says whether the writes went
  // well (errno then set by the failing one). Returns false with *why set.
  bool commit(bool ok, std::string* why);

 private:
  void abandon();
  std::string name_, temp_;
  FILE* fp_ = nullptr;
  bool borrowed_ = false;
};

// The system's message for errno, or fallback when errno is 0.
std::string system_text(const char* fallback);

}  // namespace vecio

#endif  // SRC_BIN_VECCAT_VECIO_HH_
