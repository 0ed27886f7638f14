/*
 * Exercises the grid reader and writer over memory streams, a pipe, a stream that refuses bytes
 * and real files. A grid is a text header with Rows, Columns and Type, then a block of big-endian
 * values, one column after another, so grid[i][j] is column i, row j. BuiltHeader makes the header
 * array, write_to_memory captures what fGridWrite puts out, and fGridRead takes such bytes back.
 * Failures show as -1 plus a text in the shared ErrorString, which some tests preset so that an
 * old message cannot pass for a new one.
 */
#include "grid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "errorstr.h"
#include "headtext.h"
#include "multidim.h"
#include "plumbing.hh"

namespace {

using File = speechkit::FileGuard;

// The stream reads the string's own bytes, so the string must outlive the returned File. The cast
// only fits fmemopen's parameter type, as mode "r" does not write.
File over(const std::string& bytes) {
  return File(fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r"));
}

// A caller-built header of keyword/value pairs.
struct BuiltHeader {
  // Keywords and values alternate, so pair i sits at 2i and 2i + 1. The entries point into these
  // members, so a copied BuiltHeader would still refer to the original's strings.
  std::vector<std::string> texts;
  std::vector<char*> values;
  std::vector<HeaderEntry> vector;
  explicit BuiltHeader(std::vector<std::pair<std::string, std::string>> pairs) {
    texts.reserve(2 * pairs.size());
    values.reserve(pairs.size());
    for (auto& [k, v] : pairs) {
      texts.push_back(k);
      texts.push_back(v);
    }
    // Pointers are taken only once texts has its final size: short strings keep their characters
    // inside the string object, so growth of the vector would move them.
    for (std::size_t i = 0; i < pairs.size(); ++i) values.push_back(texts[2 * i + 1].data());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      vector.push_back({texts[2 * i].data(), 1, &values[i]});
    }
    vector.push_back({nullptr, 0, nullptr});
  }
  const HeaderEntry* get() const { return vector.data(); }
};

std::string header_text(const std::string& rows, const std::string& columns,
                        const std::string& type) {
  return "Rows: " + rows + "\nColumns: " + columns + "\nType: " + type + "\nEND OF HEADER\n";
}

// Writes a grid to memory and returns the bytes; result is fGridWrite's.
std::string write_to_memory(void** grid, const HeaderEntry* header, int* result) {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  *result = fGridWrite(f, grid, header);
  // Closing brings data and size up to date, so both are read only afterwards; the size is needed
  // because the block may hold null bytes.
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

TEST(Grid, WritesColumnsOfValuesMostSignificantByteFirst) {
  // Rows 2, Columns 3 of shorts [i][j] = 2i + j + 1.
  void** shorts = Alloc2d(3, 2, 2);
  // Column 0 holds 1, 2, column 1 holds 3, 4 and column 2 holds 5, 6; output row by row would
  // start 1, 3, 5 instead.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) static_cast<std::int16_t*>(shorts[i])[j] = 2 * i + j + 1;
  BuiltHeader header({{"Rows", "2"}, {"Columns", "3"}, {"Type", "short"}});
  int result = 0;
  const std::string bytes = write_to_memory(shorts, header.get(), &result);
  EXPECT_EQ(result, 1);
  // The explicit length, 2 * 3 * 2 = 12, keeps the literal from ending at its first null byte.
  EXPECT_EQ(bytes, header_text("2", "3", "short") + std::string("\0\1\0\2\0\3\0\4\0\5\0\6", 12));
  Free2d(shorts);

  void** ints = Alloc2d(1, 1, 4);
  *static_cast<std::int32_t*>(ints[0]) = -2;
  BuiltHeader int_header({{"rows", "1"}, {"COLUMNS", "1"}, {"Type", "integer"}});
  const std::string int_bytes = write_to_memory(ints, int_header.get(), &result);
  // -2 in two's complement is FFFFFFFE.
  EXPECT_EQ(int_bytes, "rows: 1\nCOLUMNS: 1\nType: integer\nEND OF HEADER\n\xFF\xFF\xFF\xFE");
  EXPECT_EQ(result, 1);
  Free2d(ints);

  void** floats = Alloc2d(1, 1, 4);
  *static_cast<float*>(floats[0]) = 1.0f;
  BuiltHeader float_header({{"Rows", "1"}, {"Columns", "1"}, {"Type", "float"}});
  const std::string float_bytes = write_to_memory(floats, float_header.get(), &result);
  // 1.0f has the bit pattern 3F800000.
  EXPECT_EQ(float_bytes.substr(float_bytes.size() - 4), std::string("\x3F\x80\0\0", 4));
  Free2d(floats);
}

TEST(Grid, ReadsTheBlockIntoColumnsAndRows) {
  const std::string bytes =
      header_text("2", "3", "short") + std::string("\0\1\0\2\0\3\0\4\0\5\xFF\xFE", 12) + "after";
  File f = over(bytes);
  void** grid = nullptr;
  HeaderEntry* header = nullptr;
  ASSERT_EQ(fGridRead(f.get(), &grid, &header), 1) << ErrorString;
  // The last two bytes, FF FE, are the signed short -2.
  const std::int16_t expected[3][2] = {{1, 2}, {3, 4}, {5, -2}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(static_cast<std::int16_t*>(grid[i])[j], expected[i][j]);
  EXPECT_STREQ(FindHeaderVal(header, "type"), "short");
  char rest[16] = {};
  EXPECT_EQ(std::fread(rest, 1, sizeof rest, f.get()), 5u);  // the stream stands after the block
  EXPECT_STREQ(rest, "after");
  Free2d(grid);
  FreeHeader(header);
}

TEST(Grid, ReadFailuresLeaveNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const std::string four(4, '\0');
  // 65536 * 65536 shorts come to 2^33 bytes and are refused as too large, while 30000 * 30000
  // floats, 3,600,000,000 bytes, pass that limit and are refused because only 4 bytes follow. The
  // 2 by 3 integer grid needs 24 bytes and gets 23.
  const Case cases[] = {
      {"no rows", "Columns: 1\nType: float\nEND OF HEADER\n" + four, "missing rows in header"},
      {"no columns", "ROWS: 1\nType: float\nEND OF HEADER\n" + four, "missing columns in header"},
      {"no type", "Rows: 1\nColumns: 1\nEND OF HEADER\n" + four, "missing type in header"},
      {"type names are exact", header_text("1", "1", "Float") + four, "unknow error in ReadData()"},
      {"string grids have no block", header_text("1", "1", "string"), "unknow error in ReadData()"},
      {"rows zero", header_text("0", "1", "float"), "rows in header not a number of at least 1"},
      {"rows negative", header_text("-2", "1", "float"),
       "rows in header not a number of at least 1"},
      {"rows not a number", header_text("many", "1", "float"),
       "rows in header not a number of at least 1"},
      {"rows beyond int", header_text("99999999999", "1", "float"),
       "rows in header not a number of at least 1"},
      {"columns zero", header_text("1", "0", "float"),
       "columns in header not a number of at least 1"},
      {"size overflows", header_text("65536", "65536", "short"), "grid too large"},
      {"block ends early", header_text("2", "3", "integer") + std::string(23, '\1'),
       "data block ends early"},
      {"huge size, tiny block", header_text("30000", "30000", "float") + four,
       "data block ends early"},
      {"SPHERE file", "NIST_1A\n   1024\nend_head\n", "text before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = over(c.bytes);
    // Non-null junk, so the null checks below prove that a failed read clears both results.
    void** grid = reinterpret_cast<void**>(&grid);
    HeaderEntry* header = reinterpret_cast<HeaderEntry*>(&header);
    // The SPHERE case must leave this text in place; the other cases must replace it.
    ErrorString = "text before";
    EXPECT_EQ(fGridRead(f.get(), &grid, &header), -1);
    EXPECT_EQ(grid, nullptr);
    EXPECT_EQ(header, nullptr);
    EXPECT_STREQ(ErrorString, c.error);
  }
}

// A pipe cannot tell how much is left, so the block is found short while it is read.
TEST(Grid, ShortBlockFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Four floats need 16 bytes and 12 are supplied.
  const std::string bytes = header_text("2", "2", "float") + std::string(12, '\0');
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // With the write end still open, the reader would wait for more bytes instead of reaching the
  // end.
  close(fds[1]);
  File f(fdopen(fds[0], "r"));
  void** grid = nullptr;
  HeaderEntry* header = nullptr;
  EXPECT_EQ(fGridRead(f.get(), &grid, &header), -1);
  EXPECT_STREQ(ErrorString, "data block ends early");
  EXPECT_EQ(grid, nullptr);
  EXPECT_EQ(header, nullptr);
}

// A stream sink that takes the first limit bytes and refuses the rest without a system error.
struct LimitedSink {
  std::size_t limit;
  std::string taken;
};

ssize_t take_up_to_limit(void* cookie, const char* data, std::size_t size) {
  auto* sink = static_cast<LimitedSink*>(cookie);
  // taken never grows past limit, so the unsigned difference cannot wrap: limit 10 with 8 taken
  // and size 5 gives 2, a short write.
  const std::size_t n = std::min(size, sink->limit - sink->taken.size());
  if (n == 0) {
    // With errno at 0 there is no system text, so the writer's fixed message is what gets
    // reported.
    errno = 0;
    return -1;
  }
  sink->taken.append(data, n);
  return static_cast<ssize_t>(n);
}

TEST(Grid, WriteFailures) {
  void** grid = Alloc2d(1, 1, 4);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> header;
    const char* error;
  };
  const Case cases[] = {
      {"no rows", {{"Columns", "1"}, {"Type", "float"}}, "rows field missing in header"},
      {"no columns", {{"Rows", "1"}, {"Type", "float"}}, "columns field missing in header"},
      {"no type", {{"Rows", "1"}, {"Columns", "1"}}, "type field missing in header"},
      {"unknown type", {{"Rows", "1"}, {"Columns", "1"}, {"Type", "Float"}}, "unknown type"},
      {"rows zero",
       {{"Rows", "0"}, {"Columns", "1"}, {"Type", "short"}},
       "rows in header not a number of at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltHeader header(c.header);
    int result = 0;
    write_to_memory(grid, header.get(), &result);
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(ErrorString, c.error);
  }
  // A string grid is written as its header alone, so a null grid is accepted.
  BuiltHeader string_header({{"Rows", "1"}, {"Columns", "1"}, {"Type", "string"}});
  int result = 0;
  EXPECT_EQ(write_to_memory(nullptr, string_header.get(), &result),
            header_text("1", "1", "string"));
  EXPECT_EQ(result, 1);

  // A stream that takes the header and the first value, then refuses the second value.
  void** two = Alloc2d(1, 2, 2);
  static_cast<std::int16_t*>(two[0])[0] = 0x0102;
  static_cast<std::int16_t*>(two[0])[1] = 0x0304;
  BuiltHeader two_header({{"Rows", "2"}, {"Columns", "1"}, {"Type", "short"}});
  const std::string two_text = header_text("2", "1", "short");
  // Room for the header and one 2-byte value, so the second value is the first to be refused.
  LimitedSink sink{two_text.size() + 2, {}};
  cookie_io_functions_t io = {nullptr, take_up_to_limit, nullptr, nullptr};
  FILE* limited = fopencookie(&sink, "w", io);
  ASSERT_NE(limited, nullptr);
  // Without a buffer the refusal reaches fGridWrite at the second value; otherwise it would show
  // only at a flush or at the close.
  setvbuf(limited, nullptr, _IONBF, 0);
  ErrorString = nullptr;
  EXPECT_EQ(fGridWrite(limited, two, two_header.get()), -1);
  EXPECT_STREQ(ErrorString, "write failed");
  std::fclose(limited);
  EXPECT_EQ(sink.taken, two_text + "\x01\x02");  // the value before the failure stays written
  Free2d(two);

  BuiltHeader header({{"Rows", "1"}, {"Columns", "1"}, {"Type", "float"}});

  // Everything fits in the stream's buffer, so the full device refuses it only when the file is
  // closed: that is a failed write too.
  ErrorString = nullptr;
  EXPECT_EQ(GridWrite("/dev/full", grid, header.get()), -1);
  EXPECT_STREQ(ErrorString, SystemErrorText(ENOSPC));
  Free2d(grid);
}

// Compares bytes because == would call NaN unequal to itself and -0.0 equal to 0.0.
bool same_bits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// Whatever grid is written reads back equal, bit for bit (floats included: NaN, infinities,
// negative zero, subnormals), through a file and through a stream.
TEST(Grid, WrittenGridsReadBackEqual) {
  std::mt19937 rng(3);
  const char* const types[] = {"float", "short", "integer"};
  const int sizes[] = {4, 2, 4};
  char folder_name[] = "/tmp/grid_test.XXXXXX";
  const std::string folder = mkdtemp(folder_name);
  const std::string path = folder + "/g.grid";
  for (int round = 0; round < 200; ++round) {
    // The type follows round % 3 and the file or stream path round % 2, so six rounds in a row
    // cover every pairing.
    const int t = round % 3;
    const int rows = 1 + static_cast<int>(rng() % 40);
    const int columns = 1 + static_cast<int>(rng() % 7);
    void** grid = Alloc2d(columns, rows, sizes[t]);
    // Relies on Alloc2d laying all columns in one block that starts at grid[0].
    auto* bytes = static_cast<unsigned char*>(grid[0]);
    for (int k = 0; k < rows * columns * sizes[t]; ++k)
      bytes[k] = static_cast<unsigned char>(rng());
    if (t == 0) {
      static_cast<float*>(grid[0])[0] = std::numeric_limits<float>::quiet_NaN();
      // This is the last row of the first column; with a single row it replaces the NaN.
      static_cast<float*>(grid[0])[rows - 1] = -0.0f;
    }
    BuiltHeader header({{"Rows", std::to_string(rows)},
                        {"Columns", std::to_string(columns)},
                        {"Type", types[t]},
                        {"comment", "kept: as is"}});
    void** back = nullptr;
    HeaderEntry* back_header = nullptr;
    if (round % 2 == 0) {
      ASSERT_EQ(GridWrite(path.c_str(), grid, header.get()), 1);
      ASSERT_EQ(GridRead(path.c_str(), &back, &back_header), 1) << ErrorString;
    } else {
      int result = 0;
      const std::string written = write_to_memory(grid, header.get(), &result);
      ASSERT_EQ(result, 1);
      File f = over(written);
      ASSERT_EQ(fGridRead(f.get(), &back, &back_header), 1) << ErrorString;
    }
    EXPECT_TRUE(same_bits(back[0], grid[0], static_cast<std::size_t>(rows) * columns * sizes[t]));
    EXPECT_STREQ(FindHeaderVal(back_header, "comment"), "kept: as is");
    Free2d(back);
    FreeHeader(back_header);
    Free2d(grid);
  }
  void** grid = nullptr;
  HeaderEntry* header = nullptr;
  const std::string missing = folder + "/missing.grid";
  EXPECT_EQ(GridRead(missing.c_str(), &grid, &header), -1);
  EXPECT_STREQ(ErrorString, SystemErrorText(ENOENT));
  std::filesystem::remove_all(folder);
  // The read above failed, so no grid is passed here: the open has to fail before grid or header
  // is used.
  EXPECT_EQ(GridWrite(path.c_str(), grid, header), -1);  // the folder is gone
  EXPECT_STREQ(ErrorString, SystemErrorText(ENOENT));
}

}  // namespace
