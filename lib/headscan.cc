// SPHERE header reader: the fixed preamble, the header text in one read, and a parser that
// turns each field line into a record of the result table.
#include "headscan.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "memhook.h"

struct spx_field* farray[SPX_MAX_FIELDS];
int farray_fields = 0;

// Callers read the records through this layout; keep it the plain C one.
static_assert(offsetof(spx_field, kind) == 0);
static_assert(offsetof(spx_field, name) == sizeof(char*));
static_assert(offsetof(spx_field, value) == 2 * sizeof(char*));
static_assert(offsetof(spx_field, value_len) == 3 * sizeof(char*));
static_assert(sizeof(spx_field) == 4 * sizeof(char*));
static_assert(offsetof(spx_header, field_vector) == sizeof(void*));

namespace {

constexpr int kFixedBytes = 16;
constexpr char kLabel[] = "NIST_1A";
constexpr char kEndLine[] = "end_head";
constexpr std::size_t kEndLineBytes = 8;

// The header text while spx_read_header runs; null at every return.
char* header = nullptr;

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_name_char(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// The next newline in [from, end), or null.
char* find_newline(char* from, char* end) {
  return static_cast<char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
}

// Parses one field line: name from line to first_blank, type specifier from first_blank + 1 to
// second_blank, value after second_blank. end is the NUL just past the header text. Returns
// where the next line starts, or null with *message set.
char* parse_line(char* line, char* first_blank, char* second_blank, char* end,
                 const char** message) {
  if (farray_fields == SPX_MAX_FIELDS) {
    *message = "too many fields";
    return nullptr;
  }
  *first_blank = '\0';
  char* p = line;
  while (p < first_blank && is_name_char(static_cast<unsigned char>(*p))) ++p;
  if (p != first_blank) {
    *message = "space expected after field name";
    return nullptr;
  }
  if (first_blank[1] != '-') {
    *message = "dash expected in type specifier";
    return nullptr;
  }
  char* value = second_blank + 1;
  char* value_end = value;
  int kind;
  switch (first_blank[2]) {
    case 'i':
      kind = 0;
      while (is_digit(static_cast<unsigned char>(*value_end)) || *value_end == '-') ++value_end;
      break;
    case 'r':
      kind = 1;
      while (is_digit(static_cast<unsigned char>(*value_end)) || *value_end == '-' ||
             *value_end == '.')
        ++value_end;
      break;
    case 's': {
      kind = 2;
      // The digits stop at the second blank at the latest; a count past the text's length is
      // refused below, so saturating keeps the arithmetic defined without changing the outcome.
      char* digits = first_blank + 3;
      std::ptrdiff_t length = 0;
      const std::ptrdiff_t room = end - value;
      while (is_digit(static_cast<unsigned char>(*digits))) {
        if (length <= room) length = length * 10 + (*digits - '0');
        ++digits;
      }
      if (length == 0) {
        *message = "bad string length";
        return nullptr;
      }
      if (digits != second_blank) {
        *message = "space expected after type specifier";
        return nullptr;
      }
      if (length > room) {
        *message = "string value runs past the end of the header";
        return nullptr;
      }
      value_end = value + length;
      break;
    }
    default:
      *message = "unknown type specifier";
      return nullptr;
  }
  spx_field* field = spx_allocate_field_str(kind, line, value, static_cast<int>(value_end - value));
  if (field == nullptr) {
    *message = "Malloc for triple failed";
    return nullptr;
  }
  farray[farray_fields++] = field;

  // value_end is at most end, where the NUL stops every scan below.
  if (*value_end == '\n') return value_end + 1;
  if (*value_end == ';') {
    // A comment attached to the value, read as one after blanks.
    if (char* newline = find_newline(value_end, end)) return newline + 1;
    *message = "bad character after triple";
    return nullptr;
  }
  if (*value_end != ' ') {
    *message = "bad character after triple";
    return nullptr;
  }
  char* p2 = value_end;
  while (*p2 == ' ') ++p2;
  if (*p2 == '\n') return p2 + 1;
  if (*p2 == ';') {
    if (char* newline = find_newline(p2, end)) return newline + 1;
  }
  *message = "bad character after triple and space(s)";
  return nullptr;
}

// Parses the size - 16 bytes of header text into farray. The block has room for one byte
// more, which becomes the NUL that ends every scan.
int parse_header(char* text, int size, int* lines, const char** message) {
  farray_fields = 0;
  for (spx_field*& slot : farray) slot = nullptr;
  char* const end = text + (size - kFixedBytes);
  *end = '\0';
  *lines = 0;
  char* p = text;
  while (p < end) {
    if (end - p < static_cast<std::ptrdiff_t>(kEndLineBytes)) {
      *message = "Bad header end";
      return -1;
    }
    if (*p == ';') {
      char* newline = find_newline(p, end);
      if (newline == nullptr) return 0;
      p = newline + 1;
      continue;
    }
    if (!is_letter(static_cast<unsigned char>(*p))) {
      *message = "Bad character at beginning of line";
      return -1;
    }
    if (std::memcmp(p, kEndLine, kEndLineBytes) == 0 &&
        (end - p == static_cast<std::ptrdiff_t>(kEndLineBytes) || p[kEndLineBytes] == ' ' ||
         p[kEndLineBytes] == '\n'))
      return 0;
    // Blanks are looked for up to the end of the text, not only on this line.
    auto* first_blank = static_cast<char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
    if (first_blank == nullptr) {
      *message = "space expected after field name";
      return -1;
    }
    auto* second_blank = static_cast<char*>(
        std::memchr(first_blank + 1, ' ', static_cast<std::size_t>(end - first_blank - 1)));
    if (second_blank == nullptr) {
      *message = "space expected after type specifier";
      return -1;
    }
    p = parse_line(p, first_blank, second_blank, end, message);
    if (p == nullptr) return -1;
    ++*lines;
  }
  return 0;
}

int fail_read(const char** message, const char* text) {
  if (header != nullptr) spx_free(header);
  header = nullptr;
  *message = text;
  return -1;
}

}  // namespace

int spx_read_header(FILE* fp, int* header_size, int parse, const char** message) {
  header = nullptr;
  if (fp == nullptr) return fail_read(message, "File pointer is null");
  char fixed[kFixedBytes];
  if (std::fread(fixed, kFixedBytes, 1, fp) != 1)
    return fail_read(message, "Fread for fixed part of header failed");
  if (fixed[7] != '\n') return fail_read(message, "Bad header label line");
  if (std::memcmp(fixed, kLabel, 7) != 0) return fail_read(message, "Bad header label");
  if (fixed[15] != '\n') return fail_read(message, "Bad header size line");
  int p = 8;
  while (p < 14 && fixed[p] == ' ') ++p;
  if (!is_digit(static_cast<unsigned char>(fixed[p])))
    return fail_read(message, "Bad header size specifier");
  // At most seven digits fit before the newline at byte 15, so this cannot overflow.
  int size = 0;
  while (is_digit(static_cast<unsigned char>(fixed[p]))) size = size * 10 + (fixed[p++] - '0');
  if (size < kFixedBytes) return fail_read(message, "Specified header size is too small");
  header = static_cast<char*>(spx_malloc(size - kFixedBytes + 1));
  if (header == nullptr) return fail_read(message, "Malloc for header failed");
  // A size of exactly 16 asks for an empty item, which fread never delivers.
  if (std::fread(header, static_cast<std::size_t>(size - kFixedBytes), 1, fp) != 1)
    return fail_read(message, "Can't read entire header into memory");
  if (parse != 0) {
    int lines = 0;
    if (parse_header(header, size, &lines, message) != 0) return fail_read(message, *message);
  }
  spx_free(header);
  header = nullptr;
  if (header_size != nullptr) *header_size = size;
  return 0;
}

struct spx_field* spx_allocate_field_str(int kind, const char* name, const char* value,
                                         int length) {
  if (name == nullptr || value == nullptr || length <= 0) return nullptr;
  const std::size_t name_bytes = std::strlen(name) + 1;
  auto* field = static_cast<spx_field*>(spx_malloc(sizeof(spx_field)));
  if (field == nullptr) return nullptr;
  field->name = static_cast<char*>(spx_malloc(static_cast<int>(name_bytes)));
  if (field->name == nullptr) {
    spx_free(field);
    return nullptr;
  }
  field->value = static_cast<char*>(spx_malloc(length + 1));
  if (field->value == nullptr) {
    spx_free(field->name);
    spx_free(field);
    return nullptr;
  }
  std::memcpy(field->name, name, name_bytes);
  std::memcpy(field->value, value, static_cast<std::size_t>(length));
  field->value[length] = '\0';
  field->kind = kind;
  field->value_len = length;
  return field;
}

struct spx_field* spx_allocate_field(int kind, const char* name, const void* value, int length) {
  if (name == nullptr || value == nullptr) return nullptr;
  char text[1024];
  int text_length;
  switch (kind) {
    case 0:
      text_length = std::snprintf(text, sizeof text, "%ld", *static_cast<const long*>(value));
      break;
    case 1:
      text_length = std::snprintf(text, sizeof text, "%f", *static_cast<const double*>(value));
      break;
    case 2:
      // Text is used as it is; passing it straight on also serves values longer than the
      // formatting buffer.
      if (length <= 0) return nullptr;
      return spx_allocate_field_str(kind, name, static_cast<const char*>(value), length);
    default:
      return nullptr;
  }
  if (text_length <= 0 || text_length >= static_cast<int>(sizeof text)) return nullptr;
  return spx_allocate_field_str(kind, name, text, text_length);
}

int spx_deallocate_field(struct spx_field* field) {
  if (field == nullptr) return -1;
  spx_free(field->name);
  spx_free(field->value);
  spx_free(field);
  return 0;
}

struct spx_header* spx_allocate_header(int field_count, struct spx_field** field_vector) {
  auto* record = static_cast<spx_header*>(spx_malloc(sizeof(spx_header)));
  if (record == nullptr) return nullptr;
  record->field_count = field_count;
  record->field_vector = field_vector;
  return record;
}

int spx_deallocate_header(struct spx_header* record) {
  if (record == nullptr) return -1;
  spx_free(record);
  return 0;
}

// A field vector holds pointers to the records, never the records themselves.
constexpr std::size_t kFieldPointerBytes =
    sizeof(spx_field*);  // NOLINT(bugprone-sizeof-expression): the size of one pointer

struct spx_field** spx_get_field_vector(int n) {
  if (n <= 0 ||
      static_cast<std::size_t>(n) > static_cast<std::size_t>(2147483647) / kFieldPointerBytes)
    return nullptr;
  return static_cast<spx_field**>(spx_malloc(static_cast<int>(n * kFieldPointerBytes)));
}

int spx_copy_field_vector(struct spx_field** source, struct spx_field** destination, int n) {
  if (n <= 0 || source == nullptr || destination == nullptr) return -1;
  std::memcpy(destination, source, static_cast<std::size_t>(n) * kFieldPointerBytes);
  return 0;
}
