// Grid data files: a keyword header, then Columns x Rows binary values, most significant byte
// first, column after column.
#include "grid.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errorstr.h"
#include "multidim.h"
#include "plumbing.hh"

namespace {

constexpr const char* kFopenFailed = "fopen failed";
constexpr const char* kWriteFailed = "write failed";
constexpr const char* kBadRows = "rows in header not a number of at least 1";
constexpr const char* kBadColumns = "columns in header not a number of at least 1";
constexpr const char* kTooLarge = "grid too large";
constexpr const char* kShortBlock = "data block ends early";
constexpr const char* kNoGrid = "no grid to write";
// A multiple of both element sizes, so a full chunk holds whole elements: 4096 two-byte values or
// 2048 four-byte ones.
constexpr std::size_t kChunkBytes = 8192;

// Codes of the element types.
constexpr int kUnknownType = 0;
constexpr int kStringType = 1;
constexpr int kIntegerType = 2;
constexpr int kShortType = 3;
constexpr int kFloatType = 4;

// Matches the whole name, case included: "Float" or "float " with a trailing space gives
// kUnknownType.
int StrToTypeCode(const char* name) {
  if (std::strcmp(name, "float") == 0) return kFloatType;
  if (std::strcmp(name, "short") == 0) return kShortType;
  if (std::strcmp(name, "integer") == 0) return kIntegerType;
  if (std::strcmp(name, "string") == 0) return kStringType;
  return kUnknownType;
}

// Reads a size as atoi does (leading white space, a sign, digits, anything after ignored), but
// only a number from 1 up to INT_MAX counts as a size.
bool read_size(const char* text, int* size) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  // The sign is consumed here but judged only after the digits; a sign with no digit behind it
  // fails on the next line.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Testing after each digit keeps value far inside long long however many digits follow:
    // 2147483648 is refused at its tenth digit.
    if (value > INT_MAX) return false;
  }
  // Zero and negative numbers are refused with *size left as it was.
  if (negative || value < 1) return false;
  *size = static_cast<int>(value);
  return true;
}

// The header's Rows and Columns as sizes, or false with ErrorString set.
bool grid_shape(const char* rows_text, const char* columns_text, int* rows, int* columns) {
  // Rows are judged first, so when both sizes are bad the error names the rows.
  if (!read_size(rows_text, rows)) {
    ErrorString = kBadRows;
    return false;
  }
  if (!read_size(columns_text, columns)) {
    ErrorString = kBadColumns;
    return false;
  }
  return true;
}

// Bytes still to come on a stream that can tell; -1 when it cannot (a pipe).
long long bytes_left(FILE* stream) {
  const long here = std::ftell(stream);
  if (here < 0) return -1;
  if (std::fseek(stream, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(stream);
  // The seek back to the old position must succeed, because the caller goes on to read the data
  // block from there.
  if (std::fseek(stream, here, SEEK_SET) != 0 || end < here) return -1;
  return end - here;
}

using speechkit::GetBig16;
using speechkit::GetBig32;
using speechkit::PutBig16;
using speechkit::PutBig32;

// Each column is one run of Rows elements in the grid's block, and one run of Rows values in
// the file, so a column is read in one transfer and then turned into host order in place.
template <typename Element, typename Decode>
void** read_grid(FILE* stream, int rows, int columns, Decode decode) {
  const std::size_t per_column = static_cast<std::size_t>(rows);
  long long elements = 0;
  // The product is formed in long long and then held to INT_MAX elements: 65536 rows by 32768
  // columns make 2147483648, one too many. The last test bounds the size in bytes, which matters
  // where PTRDIFF_MAX is small.
  if (__builtin_mul_overflow(static_cast<long long>(rows), columns, &elements) ||
      elements > INT_MAX ||
      elements > static_cast<long long>(PTRDIFF_MAX / static_cast<long long>(sizeof(Element)))) {
    ErrorString = kTooLarge;
    return nullptr;
  }
  // A block that cannot be all there fails before the grid is made.
  const long long left = bytes_left(stream);
  // For 100 rows by 20 columns of two-byte values, at least 4000 bytes must remain. Bytes beyond
  // the block are accepted and stay unread. When the stream cannot tell (-1), the check is skipped
  // and a short block shows up in the fread below.
  if (left >= 0 && left < elements * static_cast<long long>(sizeof(Element))) {
    ErrorString = kShortBlock;
    return nullptr;
  }
  // Columns are the first dimension: grid[i] is column i and its element j belongs to row j.
  // Callers have to index the result in that order.
  void** grid = Alloc2d(columns, rows, static_cast<int>(sizeof(Element)));
  if (grid == nullptr) return nullptr;
  for (int i = 0; i < columns; ++i) {
    unsigned char* bytes = static_cast<unsigned char*>(grid[i]);
    errno = 0;
    if (std::fread(bytes, sizeof(Element), per_column, stream) != per_column) {
      // Only a read error has a system message worth reporting; reaching the end of the file is no
      // failed system call, so it gets the fixed text.
      if (std::ferror(stream)) {
        SetErrorString(kShortBlock);
      } else {
        ErrorString = kShortBlock;
      }
      // Releases the whole grid, the columns already read included, so a failure never hands back
      // a partial one.
      Free2d(grid);
      return nullptr;
    }
    Element* values = static_cast<Element*>(grid[i]);
    for (std::size_t j = 0; j < per_column; ++j) {
      // The value is built from its own bytes before the store replaces them, and element j covers
      // just those bytes, so the later ones are still in file order when their turn comes.
      values[j] = decode(bytes + j * sizeof(Element));
    }
  }
  return grid;
}

void** ReadFloats(FILE* stream, int rows, int columns) {
  return read_grid<float>(stream, rows, columns,
                          [](const unsigned char* b) { return speechkit::GetBigFloat(b); });
}

void** ReadShorts(FILE* stream, int rows, int columns) {
  return read_grid<std::int16_t>(stream, rows, columns, [](const unsigned char* b) {
    // The bytes are assembled unsigned and then reinterpreted as two's complement: FF FE becomes
    // -2.
    return static_cast<std::int16_t>(GetBig16(b));
  });
}

void** ReadIntegers(FILE* stream, int rows, int columns) {
  return read_grid<std::int32_t>(stream, rows, columns, [](const unsigned char* b) {
    return static_cast<std::int32_t>(GetBig32(b));
  });
}

void** ReadData(FILE* stream, const HeaderEntry* header) {
  const char* rows_text = FindHeaderVal(header, "Rows");
  if (rows_text == nullptr) {
    ErrorString = "missing rows in header";
    return nullptr;
  }
  const char* columns_text = FindHeaderVal(header, "Columns");
  if (columns_text == nullptr) {
    ErrorString = "missing columns in header";
    return nullptr;
  }
  const char* type = FindHeaderVal(header, "Type");
  if (type == nullptr) {
    ErrorString = "missing type in header";
    return nullptr;
  }
  const int code = StrToTypeCode(type);
  // The string type is refused along with unknown names, since there is no reader for it, although
  // WriteData accepts it.
  if (code != kFloatType && code != kShortType && code != kIntegerType) {
    ErrorString = "unknow error in ReadData()";
    return nullptr;
  }
  int rows = 0;
  int columns = 0;
  if (!grid_shape(rows_text, columns_text, &rows, &columns)) return nullptr;
  if (code == kFloatType) return ReadFloats(stream, rows, columns);
  if (code == kShortType) return ReadShorts(stream, rows, columns);
  return ReadIntegers(stream, rows, columns);
}

// Writes the values of every column in file order through a small chunk buffer.
template <typename Element, typename Encode>
int write_grid(FILE* stream, void** grid, int rows, int columns, Encode encode) {
  unsigned char chunk[kChunkBytes];
  // Elements per chunk, not bytes; n below counts in the same unit.
  constexpr std::size_t kPerChunk = kChunkBytes / sizeof(Element);
  for (int i = 0; i < columns; ++i) {
    const Element* values = static_cast<const Element*>(grid[i]);
    // The inner loop advances j, so each pass resumes where the last chunk ended: a column of 5000
    // two-byte values goes out as 4096 and then 904. Chunks never span two columns, because n
    // starts again at 0.
    for (std::size_t j = 0; j < static_cast<std::size_t>(rows);) {
      std::size_t n = 0;
      for (; n < kPerChunk && j < static_cast<std::size_t>(rows); ++n, ++j) {
        // Encoding goes into the chunk and not in place, which leaves the caller's grid in host
        // order.
        encode(values[j], chunk + n * sizeof(Element));
      }
      errno = 0;
      // Success here may only mean that the stream has buffered the values; an error can still
      // surface when it is flushed or closed.
      if (std::fwrite(chunk, sizeof(Element), n, stream) != n) {
        SetErrorString(kWriteFailed);
        return -1;
      }
    }
  }
  return 1;
}

int WriteFloats(FILE* stream, void** grid, int rows, int columns) {
  return write_grid<float>(stream, grid, rows, columns,
                           [](float v, unsigned char* b) { speechkit::PutBigFloat(v, b); });
}

int WriteShorts(FILE* stream, void** grid, int rows, int columns) {
  return write_grid<std::int16_t>(
      stream, grid, rows, columns,
      [](std::int16_t v, unsigned char* b) { PutBig16(static_cast<std::uint16_t>(v), b); });
}

int WriteIntegers(FILE* stream, void** grid, int rows, int columns) {
  return write_grid<std::int32_t>(
      stream, grid, rows, columns,
      [](std::int32_t v, unsigned char* b) { PutBig32(static_cast<std::uint32_t>(v), b); });
}

int WriteData(FILE* stream, void** grid, const HeaderEntry* header) {
  const char* rows_text = FindHeaderVal(header, "Rows");
  if (rows_text == nullptr) {
    ErrorString = "rows field missing in header";
    return -1;
  }
  const char* columns_text = FindHeaderVal(header, "Columns");
  if (columns_text == nullptr) {
    ErrorString = "columns field missing in header";
    return -1;
  }
  const char* type = FindHeaderVal(header, "Type");
  if (type == nullptr) {
    ErrorString = "type field missing in header";
    return -1;
  }
  const int code = StrToTypeCode(type);
  if (code == kUnknownType) {
    ErrorString = "unknown type";
    return -1;
  }
  // This return comes before the size and null checks, so a string header needs Rows and Columns
  // to be present, but their values are not examined and grid may be null.
  if (code == kStringType) return 1;  // a string grid has no data block
  int rows = 0;
  int columns = 0;
  if (!grid_shape(rows_text, columns_text, &rows, &columns)) return -1;
  if (grid == nullptr) {
    ErrorString = kNoGrid;
    return -1;
  }
  if (code == kFloatType) return WriteFloats(stream, grid, rows, columns);
  if (code == kShortType) return WriteShorts(stream, grid, rows, columns);
  return WriteIntegers(stream, grid, rows, columns);
}

}  // namespace

int GridRead(const char* name, void*** grid, HeaderEntry** header) {
  errno = 0;
  // The guard closes the file on every return path. If the open fails, *grid and *header keep
  // their old values, as fGridRead has not yet cleared them.
  speechkit::FileGuard stream(std::fopen(name, "r"));
  if (!stream) return speechkit::fail_with(-1, kFopenFailed);
  return fGridRead(stream.get(), grid, header);
}

int GridWrite(const char* name, void** grid, const HeaderEntry* header) {
  errno = 0;
  // A plain pointer instead of a guard, because the result of fclose is needed below. Mode "w"
  // empties an existing file at once, before the header or grid is checked.
  FILE* stream = std::fopen(name, "w");
  if (stream == nullptr) {
    SetErrorString(kFopenFailed);
    return -1;
  }
  const int result = fGridWrite(stream, grid, header);
  // Buffered values reach the file only here; a failed close is a failed write.
  errno = 0;
  const bool closed = std::fclose(stream) == 0;
  // An earlier failure takes precedence over a failed close, so its ErrorString stays; the file
  // has been closed either way.
  if (result != 1) return result;
  if (!closed) {
    SetErrorString(kWriteFailed);
    return -1;
  }
  return 1;
}

// Both outputs are set together on success and are both null after a failure. The stream stays
// open and remains the caller's to close.
int fGridRead(FILE* stream, void*** grid, HeaderEntry** header) {
  *grid = nullptr;
  *header = nullptr;
  HeaderEntry* read_header = ReadHeader(stream);
  if (read_header == nullptr) return -1;
  void** data = ReadData(stream, read_header);
  if (data == nullptr) {
    FreeHeader(read_header);
    return -1;
  }
  *header = read_header;
  *grid = data;
  return 1;
}

int fGridWrite(FILE* stream, void** grid, const HeaderEntry* header) {
  // The header goes out before WriteData checks its fields, so a refusal there leaves a header
  // without data in the stream.
  if (WriteHeader(stream, header) != 1) return -1;
  return WriteData(stream, grid, header);
}
