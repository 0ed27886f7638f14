// Vector files, .npy and text. The .npy layout is NumPy's own (format version 1.0 written; 1.0,
// 2.0 and 3.0 read): the magic, a little-endian header length, a Python dict literal padded
// with blanks to a multiple of 64 bytes and ended by a newline, then the data.
#include "vecio.hh"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hostorder.h"

namespace vecio {
namespace {

// Turns the bytes of a whole input file into a row-by-row Matrix and writes a Matrix back in any
// of three layouts. A caller reads with read_all, asks kind_of which layout it has and hands both
// to parse, which picks one of the three parsers; these check the sizes a head claims against the
// bytes present before they allocate. Output goes through the Output class: open, the write
// functions on stream(), then commit. Error texts come from errno through system_text, so errno is
// cleared ahead of calls whose failure is reported.
constexpr unsigned char kNpyMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr std::size_t kNpyAlign = 64;

bool host_little_endian() { return HostOrder() == 1; }

// Goes through byte arrays because a float's bytes cannot be reordered by arithmetic: 00 00 80 3f
// becomes 3f 80 00 00, which is 1.0 on a big-endian host.
float swapped(float f) {
  unsigned char b[4];
  std::memcpy(b, &f, 4);
  const unsigned char r[4] = {b[3], b[2], b[1], b[0]};
  std::memcpy(&f, r, 4);
  return f;
}

// Reads a whole decimal number at bytes[*at], as fscanf's "%d" would after leading whitespace.
bool read_head_number(const std::vector<unsigned char>& bytes, std::size_t* at, long long* v) {
  std::size_t i = *at;
  while (i < bytes.size() && std::strchr(" \t\n\r\v\f", bytes[i]) != nullptr && bytes[i] != 0) ++i;
  const std::size_t first = i;
  long long n = 0;
  // At most 12 digits are taken, so n stays below 10^12 and cannot overflow. A sign is not
  // accepted.
  while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && i - first < 12) {
    n = n * 10 + (bytes[i] - '0');
    ++i;
  }
  // Without a digit *at and *v stay as they were.
  if (i == first) return false;
  while (i < bytes.size() && std::strchr(" \t\n\r\v\f", bytes[i]) != nullptr && bytes[i] != 0) ++i;
  *at = i;
  *v = n;
  return true;
}

// Head of a vector file: count, dimension and the offset of the order byte.
bool vector_head(const std::vector<unsigned char>& bytes, long long* n, long long* d,
                 std::size_t* order_at) {
  // Each call also skips the white space after its number, so at ends on the order byte. The test
  // against 0 in those loops matters here: strchr finds the terminating NUL too, and an order byte
  // of 0 would otherwise be skipped as a blank.
  std::size_t at = 0;
  if (!read_head_number(bytes, &at, n) || !read_head_number(bytes, &at, d)) return false;
  *order_at = at;
  return at < bytes.size();
}

bool parse_vector(const std::vector<unsigned char>& bytes, Matrix* m, std::string* why) {
  long long n = 0, d = 0;
  std::size_t at = 0;
  if (!vector_head(bytes, &n, &d, &at)) {
    *why = "not a vector file";
    return false;
  }
  const unsigned char order = bytes[at++];
  const auto left = static_cast<unsigned long long>(bytes.size() - at);
  // Divides instead of multiplying, so huge head numbers cannot overflow: n = 3, d = 2 with 20
  // bytes left gives 20 / 4 / 2 = 2, less than 3, and is refused. d = 0 is let through without the
  // division, and bytes beyond the last float are ignored.
  if (n < 0 || d < 0 || (d > 0 && static_cast<unsigned long long>(n) > left / 4 / d)) {
    *why = "vector file shorter than its head says";
    return false;
  }
  m->rows = static_cast<std::size_t>(n);
  m->columns = static_cast<std::size_t>(d);
  m->values.resize(m->rows * m->columns);
  if (!m->values.empty()) std::memcpy(m->values.data(), bytes.data() + at, m->values.size() * 4);
  // The order byte is the writer's host order; a file of the other order is byte-reversed.
  const bool swap = (order != 0) != host_little_endian();
  // A nonzero order byte means little-endian data. On a little-endian host, order 0 gives false !=
  // true, so the values are swapped; order 1 leaves them alone.
  if (swap)
    for (float& v : m->values) v = swapped(v);
  return true;
}

// The value text of key in a .npy header dict, up to the next ',' at depth 0 or the closing '}'.
bool dict_value(const std::string& header, const std::string& key, std::string* value) {
  // The quotes are part of the search, so a key is not found inside a longer word.
  const std::size_t k = header.find("'" + key + "'");
  if (k == std::string::npos) return false;
  std::size_t i = header.find(':', k);
  if (i == std::string::npos) return false;
  ++i;
  // Commas inside parentheses belong to the value: from "'shape': (3, 4), }" the loop collects "
  // (3, 4)" and stops at the comma after the closing parenthesis.
  int depth = 0;
  std::string v;
  for (; i < header.size(); ++i) {
    const char c = header[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && (c == ',' || c == '}')) break;
    v.push_back(c);
  }
  const std::size_t b = v.find_first_not_of(" ");
  const std::size_t e = v.find_last_not_of(" ");
  *value = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  return true;
}

bool parse_npy(const std::vector<unsigned char>& bytes, Matrix* m, std::string* why) {
  *why = "not a float32 .npy file in C order";
  // The shortest head is 10 bytes: 6 of magic, 2 of version and 2 of header length.
  if (bytes.size() < 10) return false;
  const int major = bytes[6];
  std::size_t header_length, at;
  if (major == 1) {
    header_length = bytes[8] | (bytes[9] << 8);
    at = 10;
  } else if ((major == 2 || major == 3) && bytes.size() >= 12) {
    // Versions 2 and 3 have a four-byte length. The top byte is widened before its shift, since
    // 128 or more shifted by 24 does not fit an int.
    header_length = bytes[8] | (bytes[9] << 8) | (bytes[10] << 16) |
                    (static_cast<std::size_t>(bytes[11]) << 24);
    at = 12;
  } else {
    return false;
  }
  // at is no larger than the file here, so the subtraction cannot wrap.
  if (header_length > bytes.size() - at) return false;
  const std::string header(bytes.begin() + static_cast<long>(at),
                           bytes.begin() + static_cast<long>(at + header_length));
  at += header_length;
  std::string descr, fortran, shape;
  if (!dict_value(header, "descr", &descr) || !dict_value(header, "fortran_order", &fortran) ||
      !dict_value(header, "shape", &shape))
    return false;
  if (fortran != "False") return false;
  // dict_value keeps the quotes of a string value, hence the quotes in these comparisons. Data
  // needs swapping when its stated order is not the host's.
  bool swap;
  if (descr == "'<f4'") {
    swap = !host_little_endian();
  } else if (descr == "'>f4'") {
    swap = host_little_endian();
  } else {
    *why = "a .npy of " + descr + ", not float32 ('<f4' or '>f4')";
    return false;
  }
  // shape: "(N,)" or "(N, D)" (or "()" for one value).
  std::vector<unsigned long long> dims;
  // Picks out the runs of digits and steps over the rest: "(3, 4)" gives 3 and 4, "(5,)" gives 5.
  // strtoull starts on a digit, so end moves on each time.
  for (std::size_t i = 0; i < shape.size();) {
    if (shape[i] >= '0' && shape[i] <= '9') {
      char* end = nullptr;
      dims.push_back(std::strtoull(shape.c_str() + i, &end, 10));
      i = static_cast<std::size_t>(end - shape.c_str());
    } else {
      ++i;
    }
  }
  if (dims.size() > 2) {
    *why = "a .npy of more than two dimensions";
    return false;
  }
  // "()" becomes 1 x 1, "(5,)" becomes 5 x 1 and "(3, 4)" 3 x 4.
  const unsigned long long rows = dims.empty() ? 1 : dims[0];
  const unsigned long long columns = dims.size() == 2 ? dims[1] : 1;
  const unsigned long long left = (bytes.size() - at) / 4;
  // Same division as in parse_vector, with left already counted in floats.
  if (columns != 0 && rows > left / columns) {
    *why = ".npy file shorter than its shape says";
    return false;
  }
  m->rows = rows;
  m->columns = columns;
  m->values.resize(rows * columns);
  if (!m->values.empty()) std::memcpy(m->values.data(), bytes.data() + at, m->values.size() * 4);
  if (swap)
    for (float& v : m->values) v = swapped(v);
  return true;
}

// Values are appended as they are read, so after a false return *m holds a partial matrix that
// must not be used. Empty input succeeds with no rows.
bool parse_text(const std::vector<unsigned char>& bytes, Matrix* m, std::string* why) {
  m->rows = m->columns = 0;
  m->values.clear();
  std::size_t line_number = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = at;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    ++line_number;
    // The copy gives strtof a terminated string, so a number cannot run on into the next line.
    std::string line(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end));
    // For a last line without a newline this is one past the size, which also ends the loop.
    at = end + 1;
    // A NUL would end the C string early and hide the rest of the line.
    if (line.find('\0') != std::string::npos) {
      *why = "line " + std::to_string(line_number) + ": not text";
      return false;
    }
    std::size_t count = 0;
    const char* p = line.c_str();
    for (;;) {
      while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
      if (*p == '\0') break;
      char* next = nullptr;
      errno = 0;
      const float v = std::strtof(p, &next);
      // The number must be followed by a blank or the line's end, so "1.5x" is refused rather than
      // read as 1.5.
      if (next == p || (*next != '\0' && *next != ' ' && *next != '\t' && *next != '\r')) {
        *why = "line " + std::to_string(line_number) + ": not a number: \"" +
               std::string(p, std::strcspn(p, " \t\r")) + "\"";
        return false;
      }
      m->values.push_back(v);
      ++count;
      p = next;
    }
    if (count == 0) continue;
    if (m->rows == 0) m->columns = count;
    if (count != m->columns) {
      *why = "line " + std::to_string(line_number) + ": " + std::to_string(count) +
             " values, the first vector has " + std::to_string(m->columns);
      return false;
    }
    ++m->rows;
  }
  return true;
}

}  // namespace

bool read_all(FILE* f, std::vector<unsigned char>* bytes, std::string* why) {
  bytes->clear();
  struct stat st;
  // The size is only a hint to save reallocation. The loop below finds the real end, so pipes and
  // files that change size work too.
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    bytes->reserve(static_cast<std::size_t>(st.st_size) + 1);
  unsigned char block[1 << 16];
  for (;;) {
    errno = 0;
    const std::size_t got = std::fread(block, 1, sizeof block, f);
    bytes->insert(bytes->end(), block, block + got);
    // A short read means the end or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read that returns 0.
    if (got < sizeof block) {
      if (std::ferror(f)) {
        *why = system_text("read error");
        return false;
      }
      return true;
    }
  }
}

Kind kind_of(const std::vector<unsigned char>& bytes) {
  // The size is tested first, so that memcmp does not read beyond a shorter file.
  if (bytes.size() >= sizeof kNpyMagic && std::memcmp(bytes.data(), kNpyMagic, 6) == 0)
    return Kind::kNpy;
  long long n = 0, d = 0;
  std::size_t at = 0;
  // Text never holds the bytes 0 and 1, so two numbers and one of them make a vector file (one
  // that is cut short is then reported as such).
  if (vector_head(bytes, &n, &d, &at) && (bytes[at] == 0 || bytes[at] == 1)) return Kind::kVector;
  // Whatever is not recognised lands here, so a damaged file is reported by parse_text, with a
  // line number.
  return Kind::kText;
}

bool parse(const std::vector<unsigned char>& bytes, Kind kind, Matrix* m, std::string* why) {
  switch (kind) {
    case Kind::kVector:
      return parse_vector(bytes, m, why);
    case Kind::kNpy:
      return parse_npy(bytes, m, why);
    default:
      return parse_text(bytes, m, why);
  }
}

bool write_vector_file(FILE* f, const Matrix& m) {
  // The order byte follows the second newline directly, as vector_head expects. A 2 x 3 matrix
  // takes 4 bytes of head, 1 order byte and 24 bytes of floats.
  if (std::fprintf(f, "%zu\n%zu\n", m.rows, m.columns) < 0) return false;
  if (std::fputc(HostOrder(), f) == EOF) return false;
  return m.values.empty() || std::fwrite(m.values.data(), 4, m.values.size(), f) == m.values.size();
}

const char* host_float_descr() { return host_little_endian() ? "'<f4'" : "'>f4'"; }
const char* host_int_descr() { return host_little_endian() ? "'<i4'" : "'>i4'"; }

bool write_npy_header(FILE* f, const char* descr, std::size_t rows, std::size_t columns) {
  // Python needs the trailing comma in a tuple of one item: 5 rows and columns 0 give "(5,)".
  const std::string shape = columns == 0 ? std::to_string(rows) + ","
                                         : std::to_string(rows) + ", " + std::to_string(columns);
  std::string dict =
      std::string("{'descr': ") + descr + ", 'fortran_order': False, 'shape': (" + shape + "), }";
  // Magic (6), version (2), length (2), the dict, blanks and a newline: a multiple of 64.
  const std::size_t total = 10 + dict.size() + 1;
  // For '<f4' and shape (2, 3) the dict has 59 characters, so total is 70 and 58 blanks are added;
  // with the newline the length is 118, and the data starts at byte 128. The outer remainder adds
  // nothing when total is already a multiple.
  dict.append((kNpyAlign - total % kNpyAlign) % kNpyAlign, ' ');
  dict.push_back('\n');
  const std::size_t length = dict.size();
  // Version 1.0 stores the length in two bytes, low byte first (118 is 0x76, 0x00), so descr must
  // be short enough to keep the header within 65535 bytes.
  const unsigned char head[10] = {0x93,
                                  'N',
                                  'U',
                                  'M',
                                  'P',
                                  'Y',
                                  1,
                                  0,
                                  static_cast<unsigned char>(length & 0xff),
                                  static_cast<unsigned char>(length >> 8)};
  return std::fwrite(head, 1, 10, f) == 10 && std::fwrite(dict.data(), 1, length, f) == length;
}

bool write_npy(FILE* f, const Matrix& m) {
  return write_npy_header(f, host_float_descr(), m.rows, m.columns) &&
         (m.values.empty() ||
          std::fwrite(m.values.data(), 4, m.values.size(), f) == m.values.size());
}

bool write_text(FILE* f, const Matrix& m) {
  for (std::size_t r = 0; r < m.rows; ++r) {
    for (std::size_t c = 0; c < m.columns; ++c) {
      if (std::fprintf(f, c == 0 ? "%.9g" : " %.9g",
                       static_cast<double>(m.values[r * m.columns + c])) < 0)
        return false;
    }
    if (std::fputc('\n', f) == EOF) return false;
  }
  return true;
}

bool kind_from_name(const std::string& text, bool is_extension, Kind* kind) {
  std::string t = text;
  if (is_extension) {
    const std::size_t slash = text.rfind('/');
    const std::size_t dot = text.rfind('.');
    // A dot before the last slash belongs to a folder: "run.1/out" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    t = text.substr(dot + 1);
    // These two aliases hold for extensions only; "-t code" is refused.
    if (t == "code") t = "vec";
    if (t == "txt") t = "text";
  }
  if (t == "vec")
    *kind = Kind::kVector;
  else if (t == "npy")
    *kind = Kind::kNpy;
  else if (t == "text")
    *kind = Kind::kText;
  else
    return false;
  return true;
}

// Callers clear errno before the call they report on, or an older error would be named.
// strerrordesc_np gives null for an unknown number, and the fallback is used then too.
std::string system_text(const char* fallback) {
  const int e = errno;
  if (e != 0) {
    if (const char* d = strerrordesc_np(e)) return d;
  }
  return fallback;
}

// Finds nothing to do after commit; on an early return or an exception it removes the temporary
// file.
Output::~Output() { abandon(); }

bool Output::open(const std::string& name, std::string* why) {
  if (name.empty() || name == "-") {
    name_ = "standard output";
    fp_ = stdout;
    borrowed_ = true;
    return true;
  }
  name_ = name;
  struct stat st;
  mode_t mode = 0666;
  bool exists = false;
  // lstat looks at the link itself, where stat would follow it and the link would go unnoticed.
  if (lstat(name.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      *why = "is a symbolic link; not written through";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *why = "is a folder";
      return false;
    }
    // temp_ stays empty on this path, which is how commit knows not to rename and abandon not to
    // unlink.
    if (!S_ISREG(st.st_mode)) {
      errno = 0;
      fp_ = std::fopen(name.c_str(), "ab");  // no truncation: it is not ours
      if (fp_ == nullptr) *why = system_text("fopen failed");
      return fp_ != nullptr;
    }
    exists = true;
    mode = st.st_mode & 07777;
  }
  const std::size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // The temporary file sits in the same folder because rename cannot cross file systems:
  // "out/a.npy" gives "out/.a.npy.XXXXXX".
  temp_ = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + "." + base +
          ".XXXXXX";
  errno = 0;
  // mkstemp writes the chosen name over the Xs in temp_, so temp_ names the real file from here
  // on.
  const int fd = mkstemp(temp_.data());
  if (fd < 0) {
    // No file was made, so abandon must have no name to unlink.
    temp_.clear();
    *why = system_text("mkstemp failed");
    return false;
  }
  if (!exists) {
    // The mask can only be read by setting it, so it is put back at once. With mask 022 a new file
    // gets 0666 less 022, which is 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  // The mode of the file it replaces, or the usual one; mkstemp leaves 0600 if this fails.
  static_cast<void>(fchmod(fd, mode));
  fp_ = fdopen(fd, "wb");
  // The reason is taken before close can change errno. temp_ stays set, so the destructor removes
  // the file.
  if (fp_ == nullptr) {
    *why = system_text("fdopen failed");
    close(fd);
    return false;
  }
  return true;
}

// The first failure is the one reported: later steps set *why only while ok still holds. Either
// way the stream is given up, and stream() is null afterwards.
bool Output::commit(bool ok, std::string* why) {
  if (!ok) *why = system_text("write failed");
  errno = 0;
  if (borrowed_) {
    if (std::fflush(fp_) != 0 && ok) ok = false, *why = system_text("fflush failed");
    fp_ = nullptr;
  } else if (fp_ != nullptr) {
    // fclose writes out what is still buffered, so a full disk may show only here. The rename
    // waits for its success, which keeps a half-written file from replacing the old one.
    if (std::fclose(fp_) != 0 && ok) ok = false, *why = system_text("fclose failed");
    fp_ = nullptr;
    errno = 0;
    if (ok && !temp_.empty() && std::rename(temp_.c_str(), name_.c_str()) != 0)
      ok = false, *why = system_text("rename failed");
    // The temporary name no longer exists after the rename; clearing it keeps abandon from
    // unlinking. After a failure it stays set and the file is removed.
    if (ok) temp_.clear();
  }
  abandon();
  return ok;
}

// Resets both fields, so it can run again, as it does in the destructor after commit. Standard
// output is left open.
void Output::abandon() {
  if (fp_ != nullptr && !borrowed_) static_cast<void>(std::fclose(fp_));  // being discarded
  fp_ = nullptr;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace vecio
