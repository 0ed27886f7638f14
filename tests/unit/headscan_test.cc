/*
 * Feeds hand-made NIST_1A headers to spx_read_header and checks status, message, stream position
 * and parsed records. A header is a 16-byte fixed part with label and size, field lines up to
 * end_head, and padding up to the stated size. The records land in the globals farray and
 * farray_fields and belong to the test afterwards; a new parse drops them without releasing them,
 * so release_fields is what frees them between parses. Other tests build records, vectors and
 * headers directly, and FailNthAllocation makes one chosen allocation fail to check the error
 * paths.
 */
#include "headscan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memhook.h"

#define ALLOC_FAILURE_MALLOC
#include "alloc_failure.h"

namespace {

// Takes over the records of the last parse and releases them.
void release_fields() {
  for (int i = 0; i < farray_fields; ++i) spx_deallocate_field(farray[i]);
  // farray still holds the freed pointers, so the count must drop to 0 to keep a second call from
  // releasing them again.
  farray_fields = 0;
}

// The fixed part for a header of `size` bytes, with the size right-aligned in seven columns.
std::string preamble(int size) {
  char line[32];
  std::snprintf(line, sizeof line, "NIST_1A\n%7d\n", size);
  return line;
}

// A whole header: the preamble, the text, and blank padding up to `size` bytes (0: exactly
// the text), followed by a few sample bytes.
std::string sphere(const std::string& text, int size = 0) {
  // 16 is the preamble's length, so the stated size covers preamble and text and excludes the
  // sample bytes.
  if (size == 0) size = static_cast<int>(16 + text.size());
  std::string h = preamble(size) + text;
  if (static_cast<int>(h.size()) < size) h.append(size - h.size(), ' ');
  return h + "DATA";
}

struct Result {
  int status;
  int size;
  std::string message;
  long position;
};

Result read_header(const std::string& bytes, int parse = 1) {
  std::string copy = bytes;
  FILE* fp = fmemopen(copy.data(), copy.size(), "rb");
  // The size starts at -1, which no accepted header gives, so a size stored by a failed call shows
  // up.
  Result r{0, -1, "", 0};
  const char* message = nullptr;
  r.status = spx_read_header(fp, &r.size, parse, &message);
  // message may still be null after a success, and a std::string must not be built from null.
  if (r.status != 0) r.message = message;
  r.position = std::ftell(fp);
  std::fclose(fp);
  return r;
}

TEST(Headscan, PaddedHeaderLeavesTheStreamAtTheSamples) {
  release_fields();
  const Result r = read_header(sphere("end_head\n", 1024));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.size, 1024);
  EXPECT_EQ(r.position, 1024);
  EXPECT_EQ(farray_fields, 0);
}

TEST(Headscan, FixedPartIsChecked) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const std::string body = "end_head\n" + std::string(64, ' ');
  // The 16 bytes are checked by position: in "no newline after label" byte 7 is a blank, in "no
  // newline after size" byte 15 is a digit. The flush-left case adds up to 16 + 9 + 999 = 1024.
  // Size 16 leaves nothing after the fixed part and gets the reading message, while 15 is below
  // the fixed part itself.
  const Case cases[] = {
      {"size flush left", "NIST_1A\n1024   \nend_head\n" + std::string(999, ' '), nullptr},
      {"seven blanks", "NIST_1A\n       \n" + body, "Bad header size specifier"},
      {"minus sign", "NIST_1A\n  -1024\n" + body, "Bad header size specifier"},
      {"size 16", preamble(16) + body, "Can't read entire header into memory"},
      {"size 15", preamble(15) + body, "Specified header size is too small"},
      {"size 0", preamble(0) + body, "Specified header size is too small"},
      {"larger than the file", preamble(4096) + body, "Can't read entire header into memory"},
      {"short file", "NIST_1A\n   10", "Fread for fixed part of header failed"},
      {"empty file", "", "Fread for fixed part of header failed"},
      {"other label", "NIST_1B\n   1024\n" + body, "Bad header label"},
      {"label in lower case", "nist_1a\n   1024\n" + body, "Bad header label"},
      {"no newline after label", "NIST_1A    1024\n" + body, "Bad header label line"},
      {"no newline after size", "NIST_1A\n   10240" + body, "Bad header size line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_header(c.bytes);
    if (c.message == nullptr) {
      EXPECT_EQ(r.status, 0) << r.message;
      EXPECT_EQ(r.size, 1024);
    } else {
      EXPECT_EQ(r.status, -1);
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.size, -1) << "size stored on failure";
    }
    release_fields();
  }
  const char* message = nullptr;
  EXPECT_EQ(spx_read_header(nullptr, nullptr, 1, &message), -1);
  EXPECT_STREQ(message, "File pointer is null");
}

struct Field {
  // 0 stands for -i, 1 for -r and 2 for -s.
  int kind;
  std::string name, value;
};

TEST(Headscan, FieldLinesAreParsedOrRefused) {
  struct Case {
    const char* text;  // the field lines; "end_head\n" follows
    // Fields finished before a line is refused stay in the table, so failing cases can list some
    // too.
    std::vector<Field> fields;
    const char* message;
  };
  // A string value is taken by its length, so "-s5 x y z" keeps its blanks and "-s2 ;;" is text
  // and not a comment. A number is taken as far as it fits and recorded before the next byte is
  // checked: "12abc" leaves the field 12 and then fails at "a", and "1.5e3" leaves 1.5. With no
  // digits at all the value is empty, which gets the same message as a failed allocation.
  const Case cases[] = {
      {"alpha -i 12\n", {{0, "alpha", "12"}}, nullptr},
      {"alpha -int 12\n", {{0, "alpha", "12"}}, nullptr},
      {"x_2 -r -1.5\n", {{1, "x_2", "-1.5"}}, nullptr},
      {"note -s5 x y z\n", {{2, "note", "x y z"}}, nullptr},
      {"alpha -i 12   ; comment\n", {{0, "alpha", "12"}}, nullptr},
      {"; a comment line\nalpha -i 1\n", {{0, "alpha", "1"}}, nullptr},
      {"end_heads -i 1\n", {{0, "end_heads", "1"}}, nullptr},
      {"a -i 1\nb -s2 ;;\n", {{0, "a", "1"}, {2, "b", ";;"}}, nullptr},
      // A ';' right after a value begins a comment too.
      {"alpha -i 12;\n", {{0, "alpha", "12"}}, nullptr},
      {"alpha -i 12;beta -i 3\ngamma -i 4\n", {{0, "alpha", "12"}, {0, "gamma", "4"}}, nullptr},
      {"note -s0 x\n", {}, "bad string length"},
      {"note -s x\n", {}, "bad string length"},
      {"note -s3a abc\n", {}, "space expected after type specifier"},
      {"alpha -f 1\n", {}, "unknown type specifier"},
      {"alpha -i 12abc\n", {{0, "alpha", "12"}}, "bad character after triple"},
      {"beta -r 1.5e3\n", {{1, "beta", "1.5"}}, "bad character after triple"},
      {"alpha -i 12  x\n", {{0, "alpha", "12"}}, "bad character after triple and space(s)"},
      {"alpha -i x\n", {}, "Malloc for triple failed"},
      {"alpha-i 5\n", {}, "space expected after field name"},
      {"alpha  -i 5\n", {}, "dash expected in type specifier"},
      {"9alpha -i 5\n", {}, "Bad character at beginning of line"},
      {"a -i 1\n\n", {{0, "a", "1"}}, "Bad character at beginning of line"},
      {"ok -i 1\nnot-a-name -i 2\n", {{0, "ok", "1"}}, "space expected after field name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result r = read_header(sphere(std::string(c.text) + "end_head\n", 256));
    if (c.message == nullptr)
      EXPECT_EQ(r.status, 0) << r.message;
    else
      EXPECT_EQ(r.message, c.message);
    ASSERT_EQ(farray_fields, static_cast<int>(c.fields.size()));
    for (int i = 0; i < farray_fields; ++i) {
      EXPECT_EQ(farray[i]->kind, c.fields[i].kind);
      EXPECT_STREQ(farray[i]->name, c.fields[i].name.c_str());
      EXPECT_EQ(std::string(farray[i]->value, farray[i]->value_len), c.fields[i].value);
      EXPECT_EQ(farray[i]->value[farray[i]->value_len], '\0');
    }
    release_fields();
  }
}

// How the text may end: the end line, a comment, the last byte of a value.
TEST(Headscan, TextEndsAreHandled) {
  struct Case {
    const char* name;
    std::string text;
    int fields;
    const char* message;
  };
  // A text that ends after a complete line needs no end_head, and a comment line may run to the
  // last byte. After a value, however, a newline must still follow: "alpha -i 12" at the very end
  // records its field and then fails, as does "12;xyz". "-s40" with six bytes left is refused
  // before a field is recorded.
  const Case cases[] = {
      {"end line with nothing after", "a -i 1\nend_head", 1, nullptr},
      {"end line then a blank", "end_head junk", 0, nullptr},
      {"comment to the end of the text", "a -i 1\n; no newline at all", 1, nullptr},
      {"no end line, text used up", "alpha -i 1\nbeta -i 2\n", 2, nullptr},
      {"too little left for a line", "alpha -i 1\nb -i", 1, "Bad header end"},
      {"value at the very end", "a -i 1\nalpha -i 12", 2, "bad character after triple"},
      {"blanks to the end", "alpha -i 12   ", 1, "bad character after triple and space(s)"},
      {"comment after blanks, no newline", "alpha -i 12 ;x", 1,
       "bad character after triple and space(s)"},
      {"attached comment, no newline", "alpha -i 12;xyz", 1, "bad character after triple"},
      {"string runs past the text", "note -s40 short\n", 0,
       "string value runs past the end of the header"},
      {"string fills the text", "note -s6 abcdef", 1, "bad character after triple"},
      {"huge string length", "note -s99999999999999999999 x\n", 0,
       "string value runs past the end of the header"},
      {"no second blank", "alphabet -i\n", 0, "space expected after type specifier"},
      {"no blank at all", "alphabetical\n", 0, "space expected after field name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No padding: the stated size stops exactly at the text, and the DATA bytes behind it must not
    // be taken for more header.
    const Result r = read_header(sphere(c.text));
    if (c.message == nullptr)
      EXPECT_EQ(r.status, 0) << r.message;
    else
      EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(farray_fields, c.fields);
    release_fields();
  }
}

TEST(Headscan, TableHoldsEightThousandFields) {
  std::string lines;
  for (int i = 0; i < 8000; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "f%d -i %d\n", i, i);
    lines += line;
  }
  Result r = read_header(sphere(lines + "end_head\n"));
  EXPECT_EQ(r.status, 0) << r.message;
  ASSERT_EQ(farray_fields, 8000);
  EXPECT_STREQ(farray[7999]->name, "f7999");
  release_fields();

  // One field too many: the first 8000 stay in the table and still have to be released.
  r = read_header(sphere(lines + "extra -i 1\nend_head\n"));
  EXPECT_EQ(r.message, "too many fields");
  EXPECT_EQ(farray_fields, 8000);
  release_fields();
}

TEST(Headscan, ParsingOffOnlyReadsPast) {
  ASSERT_EQ(read_header(sphere("keep -i 1\nend_head\n")).status, 0);
  ASSERT_EQ(farray_fields, 1);
  spx_field* kept = farray[0];
  // This text would be refused at "9" if parsed; with parsing off the stream still moves to byte
  // 64 and the table is untouched.
  const Result r = read_header(sphere("9 garbage -q\n", 64), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.position, 64);
  EXPECT_EQ(farray_fields, 1);
  EXPECT_EQ(farray[0], kept);
  // A new parse forgets the old records without releasing them: they are the caller's.
  ASSERT_EQ(read_header(sphere("end_head\n")).status, 0);
  EXPECT_EQ(farray_fields, 0);
  EXPECT_EQ(spx_deallocate_field(kept), 0);
}

TEST(Headscan, AllocationFailuresAreReported) {
  const std::string h = sphere("a -i 1\nb -s3 xyz\nend_head\n");
  {
    FailNthAllocation guard(1, ENOMEM);
    EXPECT_EQ(read_header(h).message, "Malloc for header failed");
  }
  // Header block, then record, name and value for each field.
  for (int n = 2; n <= 7; ++n) {
    SCOPED_TRACE(n);
    FailNthAllocation guard(n, ENOMEM);
    const Result r = read_header(h);
    EXPECT_EQ(r.message, "Malloc for triple failed");
    // Allocations 2 to 4 belong to field a and 5 to 7 to field b, so a failure from 5 on still
    // leaves a in the table.
    EXPECT_EQ(farray_fields, n <= 4 ? 0 : 1);
    release_fields();
  }
  // 1 + 2 * 3 = 7 allocations are made, so the eighth never comes and the parse succeeds.
  FailNthAllocation guard(8, ENOMEM);
  EXPECT_EQ(read_header(h).status, 0);
  EXPECT_EQ(farray_fields, 2);
  release_fields();
}

TEST(Headscan, FieldRecordsAreMadeFromValues) {
  const long minus_seven = -7;
  const double half = 0.5;
  struct Case {
    int kind;
    const void* value;
    int length;
    const char* text;
  };
  // The kind decides what value points to: a long for 0, a double for 1, bytes for 2. Only kind 2
  // needs a length, 5 here with the null in the middle included.
  const Case cases[] = {
      {0, &minus_seven, 0, "-7"},
      {1, &half, 0, "0.500000"},
      {2, "a b\0c", 5, nullptr},
  };
  for (const Case& c : cases) {
    spx_field* f = spx_allocate_field(c.kind, "name", c.value, c.length);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_STREQ(f->name, "name");
    if (c.text != nullptr) {
      EXPECT_STREQ(f->value, c.text);
      EXPECT_EQ(f->value_len, static_cast<int>(std::strlen(c.text)));
    } else {
      EXPECT_EQ(std::string(f->value, f->value_len), std::string("a b\0c", 5));
    }
    EXPECT_EQ(spx_deallocate_field(f), 0);
  }
  // A text value longer than the formatting buffer is kept whole.
  const std::string long_text(3000, 'x');
  spx_field* f = spx_allocate_field(2, "long", long_text.data(), 3000);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->value_len, 3000);
  spx_deallocate_field(f);

  EXPECT_EQ(spx_allocate_field(3, "name", &half, 0), nullptr);
  EXPECT_EQ(spx_allocate_field(2, "name", "x", 0), nullptr);
  EXPECT_EQ(spx_allocate_field(0, nullptr, &minus_seven, 0), nullptr);
  EXPECT_EQ(spx_allocate_field(0, "name", nullptr, 0), nullptr);
  EXPECT_EQ(spx_allocate_field_str(0, "name", "12", 0), nullptr);
  EXPECT_EQ(spx_deallocate_field(nullptr), -1);
  for (int n = 1; n <= 3; ++n) {
    FailNthAllocation guard(n, ENOMEM);
    EXPECT_EQ(spx_allocate_field_str(0, "name", "12", 2), nullptr);
  }
}

TEST(Headscan, HeaderRecordsAndVectors) {
  spx_field** v = spx_get_field_vector(3);
  ASSERT_NE(v, nullptr);
  spx_field* a = spx_allocate_field_str(0, "a", "1", 1);
  spx_field* src[3] = {a, nullptr, a};
  // Copies the pointers as they are, null and repeats included, so v[2] is a itself and no record
  // is duplicated.
  EXPECT_EQ(spx_copy_field_vector(src, v, 3), 0);
  EXPECT_EQ(v[2], a);
  EXPECT_EQ(spx_copy_field_vector(src, v, 0), -1);
  spx_header* h = spx_allocate_header(3, v);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->field_count, 3);
  EXPECT_EQ(h->field_vector, v);
  EXPECT_EQ(spx_deallocate_header(h), 0);  // the vector and the fields stay
  EXPECT_EQ(v[0], a);
  EXPECT_EQ(spx_deallocate_header(nullptr), -1);
  EXPECT_EQ(spx_get_field_vector(0), nullptr);
  spx_deallocate_field(a);
  spx_free(v);
}

TEST(Memhook, ReleaseCanBeSwitchedOff) {
  // A request for 0 bytes still gives a block that the write below can use.
  void* one = spx_malloc(0);
  ASSERT_NE(one, nullptr);
  static_cast<char*>(one)[0] = 'x';
  EXPECT_EQ(spx_malloc(-1), nullptr);
  EXPECT_EQ(sp_get_dealloc(), 1);
  // The switch holds for the whole program, so it is turned back on below for later tests.
  sp_set_dealloc(0);
  EXPECT_EQ(sp_get_dealloc(), 0);
  // Does nothing while the switch is off, so the last call is the first real release.
  spx_free(one);
  static_cast<char*>(one)[0] = 'y';  // still allocated: a sanitizer build would object otherwise
  sp_set_dealloc(1);
  spx_free(one);
}

}  // namespace
