// Tests of the phonetic context database layer: the phoneme index, the context base and the
// file-ID base, in both byte orders.
#include "phonebase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbcheck.h"
#include "errorstr.h"
#include "hostorder.h"

// The n-th calloc or realloc from now on fails (0: none), leaving errno alone, so that the
// routine's own text shows.
int fail_calloc_at = 0;
// Counts down apart from the calloc counter, so a test can arm one allocator without disturbing
// the other.
int fail_realloc_at = 0;
// The __real_ and __wrap_ names are those of the linker's --wrap option: wrapped calls to calloc
// land in __wrap_calloc, and __real_calloc reaches the library's own. C linkage keeps the names
// unmangled so that the linker can match them.
extern "C" void* __real_calloc(std::size_t, std::size_t);
extern "C" void* __real_realloc(void*, std::size_t);
extern "C" void* __wrap_calloc(std::size_t n, std::size_t size) {
  // The counter moves only while it is above zero, so a failure happens once and then disarms
  // itself. Set to 2, the first call passes (2 to 1), the second returns null (1 to 0) and later
  // calls pass again.
  if (fail_calloc_at > 0 && --fail_calloc_at == 0) return nullptr;
  return __real_calloc(n, size);
}
extern "C" void* __wrap_realloc(void* p, std::size_t size) {
  if (fail_realloc_at > 0 && --fail_realloc_at == 0) return nullptr;
  return __real_realloc(p, size);
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Gives a test its own temporary folder and resets the library's globals, which would otherwise
// carry over from the test before. table_ and links_ are parallel arrays with buffersize entries;
// the library fills and grows them, and the fixture owns and frees them.
class Phonebase : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/phonebase_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The host's order must be known before a record is read or written. The expected bytes below
    // take 0 as big-endian and 1 as little-endian, the same values as the order byte in a record.
    machineorder = static_cast<char>(HostOrder());
    CREATE_DATABASE = 0;
    // Zero entries must go together with the null arrays below, since buffersize is the one record
    // of their length.
    buffersize = 0;
    table_ = nullptr;
    links_ = nullptr;
  }
  void TearDown() override {
    // Plain free matches the calloc and realloc behind these arrays, and null is harmless for a
    // test that loaded no index.
    std::free(table_);
    std::free(links_);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const Bytes& bytes) const {
    // Opening this way empties an existing file first, so a test can put new contents under a name
    // it used before.
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  Bytes get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    // The extra parentheses keep the first argument from being parsed as a function declaration. A
    // file that cannot be opened gives an empty vector.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Returns the phoneme's number, counted from 1, or -1. The arrays go in by address because a
  // lookup that adds a name may reallocate both.
  int lookup(const char* name) { return Retrieve_Phoneme_Index(name, &table_, &links_); }

  std::string dir_;
  IndexEntry* table_;
  int* links_;
};

// Bytes of a number in the order given: big-endian when big is set, else little-endian.
void append(Bytes* out, long long value, int width, bool big) {
  for (int i = 0; i < width; ++i) {
    // Byte i takes the highest remaining bits for big-endian and the lowest for little-endian.
    // 300000 is 0x000493e0, so four bytes come out as 00 04 93 e0 or e0 93 04 00. The unsigned
    // cast gives a negative value its two's complement bytes: -1 becomes ff in each one.
    const int shift = 8 * (big ? width - 1 - i : i);
    out->push_back(
        static_cast<unsigned char>((static_cast<unsigned long long>(value) >> shift) & 0xff));
  }
}

// Builds a 32-byte index entry: the order byte, 23 bytes of name, then the first and last link of
// four bytes each. The zeroed buffer ends the name with a NUL as long as it has at most 22
// characters. An empty name marks a free slot.
Bytes index_entry(bool big, const char* name, int first, int last) {
  Bytes b(24, 0);
  b[0] = static_cast<unsigned char>(big ? 0 : 1);
  std::memcpy(b.data() + 1, name, std::strlen(name));
  append(&b, first, 4, big);
  append(&b, last, 4, big);
  return b;
}

// A context record with the twelve numeric fields 100, 101, ... in the order given.
Bytes context_bytes(bool big, int base) {
  // The record is 52 bytes. The two-byte zeros written after ph_curr, ph_prev and ph_next are
  // padding that brings the following four-byte field back to a multiple of four, and nextlink
  // lands at offset 12.
  Bytes b(4, 0);
  b[0] = static_cast<unsigned char>(big ? 0 : 1);
  append(&b, base + 0, 4, big);  // from_file_id
  append(&b, base + 1, 4, big);  // prevlink
  append(&b, base + 2, 4, big);  // nextlink
  append(&b, base + 3, 2, big);  // ph_curr
  append(&b, 0, 2, big);
  append(&b, base + 4, 4, big);     // startloc
  append(&b, -(base + 5), 4, big);  // endloc (negative: the sign must survive the swap)
  append(&b, base + 6, 2, big);     // ph_prev
  append(&b, 0, 2, big);
  append(&b, base + 7, 4, big);  // prev_start
  append(&b, base + 8, 2, big);  // ph_next
  append(&b, 0, 2, big);
  append(&b, base + 9, 4, big);   // next_end
  append(&b, base + 10, 4, big);  // ph_prevlink
  append(&b, base + 11, 4, big);  // ph_nextlink
  return b;
}

// A file-ID record is 412 bytes: two zero-padded names of 200 bytes, the order byte with three
// bytes of padding, the start point and a float. The float is given by its bit pattern so that it
// can be laid out in either order like an integer.
Bytes fileid_bytes(bool big, const char* filename, const char* directory, int start) {
  Bytes b(400, 0);
  std::memcpy(b.data(), filename, std::strlen(filename));
  std::memcpy(b.data() + 200, directory, std::strlen(directory));
  b.push_back(static_cast<unsigned char>(big ? 0 : 1));
  b.insert(b.end(), 3, 0);
  append(&b, start, 4, big);
  append(&b, 0x3fc00000, 4, big);  // 1.5f
  return b;
}

// The bases have no header or separators, so joining records end to end gives a complete file.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Phonebase, MissingIndexIsCreatedOnlyWhenAllowed) {
  EXPECT_EQ(Read_Index_File(path("db.ndx").c_str(), &table_, &links_), -1);
  EXPECT_STREQ(ErrorString, "No such file or directory");
  EXPECT_FALSE(fs::exists(path("db.ndx")));

  CREATE_DATABASE = 1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(Read_Index_File(path("db.ndx").c_str(), &table_, &links_), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Assuming file does not exist --> attempting to create\n");
  EXPECT_EQ(buffersize, 20);
  const Bytes file = get("db.ndx");
  // Twenty free entries of 32 bytes each.
  ASSERT_EQ(file.size(), 640u);
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(table_[k].ph_name[0], '\0');
    EXPECT_EQ(table_[k].firstlink, -1);
    EXPECT_EQ(table_[k].lastlink, -1);
    EXPECT_EQ(links_[k], -1);
    // The bytes on disk must match the table in memory: empty name, both links -1 and this host's
    // order byte.
    EXPECT_EQ(Bytes(file.begin() + 32 * k, file.begin() + 32 * (k + 1)),
              index_entry(machineorder == 0, "", -1, -1));
  }

  // A file that cannot be created fails after the message, with nothing handed out.
  std::free(table_);
  std::free(links_);
  table_ = nullptr;
  links_ = nullptr;
  // An arbitrary size that no index here has, so the check at the end shows that a failed creation
  // did not overwrite it.
  buffersize = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Read_Index_File(path("missing/db.ndx").c_str(), &table_, &links_), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Assuming file does not exist --> attempting to create\n");
  EXPECT_STREQ(ErrorString, "No such file or directory");
  EXPECT_EQ(table_, nullptr);
  EXPECT_EQ(links_, nullptr);
  EXPECT_EQ(buffersize, 7);
}

TEST_F(Phonebase, IndexSizesAndGrowth) {
  CREATE_DATABASE = 1;
  // An existing file of no bytes is a valid index with no entries. It is loaded as it stands and
  // not filled with 20 free slots as a missing one is.
  put("empty.ndx", {});
  ASSERT_EQ(Read_Index_File(path("empty.ndx").c_str(), &table_, &links_), 1);
  EXPECT_EQ(buffersize, 0);
  EXPECT_EQ(lookup("sil"), 1);
  // The first name finds no free slot, so the table grows by 20. Names 2 to 20 then use up those
  // slots, and the 21st forces the next growth to 40.
  EXPECT_EQ(buffersize, 20);
  for (int k = 2; k <= 20; ++k) {
    char name[8];
    std::snprintf(name, sizeof name, "p%d", k);
    EXPECT_EQ(lookup(name), k);
  }
  EXPECT_EQ(buffersize, 20);
  EXPECT_EQ(lookup("p21"), 21);
  EXPECT_EQ(buffersize, 40);
  EXPECT_EQ(lookup("sil"), 1);
  // Growth has to initialise the new part of both arrays: entry 20 belongs to p21, which has no
  // records yet, and 39 is the last slot added.
  EXPECT_EQ(table_[20].firstlink, -1);
  EXPECT_EQ(links_[39], -1);
  ASSERT_EQ(Write_Index_File(path("empty.ndx").c_str(), table_), 1);
  // The whole table is written, free slots included: 40 entries of 32 bytes.
  EXPECT_EQ(get("empty.ndx").size(), 1280u);
  EXPECT_FALSE(fs::exists(path("empty.ndx.tmp")));

  // 100 bytes: three whole entries; the trailing four bytes are dropped on the next write.
  std::free(table_);
  std::free(links_);
  Bytes hundred = join({index_entry(false, "a", 4, 9), index_entry(false, "b", -1, -1),
                        index_entry(false, "", -1, -1)});
  hundred.insert(hundred.end(), {1, 2, 3, 4});
  put("short.ndx", hundred);
  ASSERT_EQ(Read_Index_File(path("short.ndx").c_str(), &table_, &links_), 1);
  // 100 / 32 gives 3 whole entries, and writing them back gives 96 bytes.
  EXPECT_EQ(buffersize, 3);
  // A loaded index starts links_ from each entry's lastlink, here 9, and not from its firstlink,
  // 4.
  EXPECT_EQ(links_[0], 9);
  EXPECT_EQ(links_[1], -1);
  EXPECT_EQ(links_[2], -1);
  ASSERT_EQ(Write_Index_File(path("short.ndx").c_str(), table_), 1);
  EXPECT_EQ(get("short.ndx").size(), 96u);
}

TEST_F(Phonebase, LookupIsExactAndStopsAtTheFirstFreeSlot) {
  put("db.ndx", join({index_entry(false, "AA", -1, -1), index_entry(false, "", -1, -1),
                      index_entry(false, "aa", -1, -1)}));
  ASSERT_EQ(Read_Index_File(path("db.ndx").c_str(), &table_, &links_), 1);
  EXPECT_EQ(lookup("AA"), 1);
  // Names differing in case are different phonemes. The search ends at the empty second entry, so
  // the "aa" stored behind it stays out of reach, and without CREATE_DATABASE the free slot is not
  // filled.
  EXPECT_EQ(lookup("aa"), -1);
  EXPECT_STREQ(ErrorString, "Phoneme does not exist in given phoneme index file");
  CREATE_DATABASE = 1;
  EXPECT_EQ(lookup("aa"), 2);  // the entry after the free slot is never found
  // This name has 23 characters, which would leave no room for the NUL. All three slots are taken
  // by now, so the unchanged size shows that the length is checked before the table grows.
  EXPECT_EQ(lookup("abcdefghijklmnopqrstuvw"), -1);
  EXPECT_STREQ(ErrorString, "Phoneme name longer than 22 characters");
  EXPECT_EQ(buffersize, 3);
  // No free slot is left: the table grows, and 22 characters fit.
  EXPECT_EQ(lookup("abcdefghijklmnopqrstuv"), 4);
  EXPECT_EQ(buffersize, 23);
  EXPECT_STREQ(table_[3].ph_name, "abcdefghijklmnopqrstuv");
}

TEST_F(Phonebase, IndexOfTheOtherByteOrderReadsAndIsWrittenBackNative) {
  // Picks whichever order this host does not use, so the swap is exercised on both kinds of
  // machine.
  const bool other_is_big = machineorder != 0;
  put("db.ndx",
      join({index_entry(other_is_big, "sil", 7, 300000), index_entry(other_is_big, "", -1, -1)}));
  ASSERT_EQ(Read_Index_File(path("db.ndx").c_str(), &table_, &links_), 1);
  EXPECT_STREQ(table_[0].ph_name, "sil");
  EXPECT_EQ(table_[0].firstlink, 7);
  EXPECT_EQ(table_[0].lastlink, 300000);
  // The numbers are swapped in memory while the order byte is not, so headorder tells how the file
  // was written and not how the fields are held. Writing must therefore put in the host's order
  // itself, as the last check shows.
  EXPECT_EQ(table_[0].headorder, other_is_big ? 0 : 1);  // kept as read
  EXPECT_EQ(links_[0], 300000);
  EXPECT_EQ(links_[1], -1);
  ASSERT_EQ(Write_Index_File(path("db.ndx").c_str(), table_), 1);
  EXPECT_EQ(get("db.ndx"), join({index_entry(!other_is_big, "sil", 7, 300000),
                                 index_entry(!other_is_big, "", -1, -1)}));
}

// Phoneme numbers are stored in two signed bytes in the context records, so 32767 is the highest
// one possible.
TEST_F(Phonebase, FullIndexEndsTheProcess) {
  CREATE_DATABASE = 1;
  buffersize = 32767;
  table_ = static_cast<IndexEntry*>(std::calloc(buffersize, sizeof(IndexEntry)));
  links_ = static_cast<int*>(std::calloc(buffersize, sizeof(int)));
  // Every slot needs a name, since an empty one would count as free. Entry k has number k + 1, so
  // "p32766" is number 32767.
  for (int k = 0; k < buffersize; ++k) std::snprintf(table_[k].ph_name, 23, "p%d", k);
  EXPECT_EQ(lookup("p32766"), 32767);
  // The lookup runs in a child process, so its exit does not end the test program, and the pattern
  // is matched against the child's stderr.
  EXPECT_EXIT(lookup("new"), testing::ExitedWithCode(1),
              "^MAJOR ERROR, ABORTING EVERYTHING -- INDEX FILE FULL\n$");
}

TEST_F(Phonebase, WriteIndexFailureLeavesTheOldFile) {
  put("db.ndx", index_entry(false, "a", -1, -1));
  ASSERT_EQ(Read_Index_File(path("db.ndx").c_str(), &table_, &links_), 1);
  EXPECT_EQ(Write_Index_File(path("missing/db.ndx").c_str(), table_), -1);
  EXPECT_STREQ(ErrorString, "No such file or directory");
  // The replacement fails when the index's place is taken by a folder: nothing is left over.
  fs::create_directory(path("folder.ndx"));
  // With something inside it, the folder cannot be deleted by a plain remove, so the index cannot
  // take its place.
  fs::create_directory(path("folder.ndx/x"));
  EXPECT_EQ(Write_Index_File(path("folder.ndx").c_str(), table_), -1);
  EXPECT_TRUE(fs::is_directory(path("folder.ndx")));
  EXPECT_FALSE(fs::exists(path("folder.ndx.tmp")));
  EXPECT_EQ(get("db.ndx"), index_entry(false, "a", -1, -1));
}

TEST_F(Phonebase, ContextRecordsOfEitherOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian writer" : "little-endian writer");
    put("db.dbf", join({context_bytes(big, 100), context_bytes(big, 200)}));
    FILE* f = nullptr;
    ASSERT_EQ(Open_Contextual_Base(&f, path("db.dbf").c_str()), 1);
    // Opening leaves the stream at the end of the base, from which a caller can work out the
    // number of records: 104 / 52 is 2.
    EXPECT_EQ(std::ftell(f), 104);
    ContextRecord r;
    // Context records are numbered from 0, so 1 is the second, whose fields start at 200.
    ASSERT_EQ(Read_Context_Record(f, &r, 1), 1);
    EXPECT_EQ(r.headorder, big ? 0 : 1);
    // endloc was stored negative, so its sign is turned back to fit the run 200 to 211. A swap
    // that lost the sign would break it here.
    const int got[] = {r.from_file_id, r.prevlink, r.nextlink,    r.ph_curr,
                       r.startloc,     -r.endloc,  r.ph_prev,     r.prev_start,
                       r.ph_next,      r.next_end, r.ph_prevlink, r.ph_nextlink};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], 200 + i) << "field " << i;
    // Written back, the record carries this host's order byte and numbers.
    ASSERT_EQ(Write_Context_Record(f, r, 0), 1);
    // Closing first flushes the record to disk, which the comparison below relies on, and also
    // clears the caller's pointer.
    ASSERT_EQ(Close_Contextual_Base(&f), 0);
    EXPECT_EQ(f, nullptr);
    const Bytes file = get("db.dbf");
    // The whole record is compared, so the padding must survive the trip as zeros too.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 52), context_bytes(machineorder == 0, 200));
  }
}

TEST_F(Phonebase, ContextRecordReadsOutsideTheBaseFail) {
  put("db.dbf", {});
  FILE* f = nullptr;
  ASSERT_EQ(Open_Contextual_Base(&f, path("db.dbf").c_str()), 1);
  ContextRecord r;
  EXPECT_EQ(Read_Context_Record(f, &r, 0), -1);
  EXPECT_STREQ(ErrorString, "Read_Context_Record -- read file io error");
  ContextRecord blank{};
  // Writing at the record number just past the end extends the base by one record, so 0, 1 and 2
  // now exist.
  for (int n = 0; n < 3; ++n) ASSERT_EQ(Write_Context_Record(f, blank, n), 1);
  EXPECT_EQ(Read_Context_Record(f, &r, 2), 1);
  // Cleared because the earlier failure left the same text, which would let the next check pass
  // even if nothing were reported.
  ErrorString = nullptr;
  EXPECT_EQ(Read_Context_Record(f, &r, 3), -1);
  EXPECT_STREQ(ErrorString, "Read_Context_Record -- read file io error");
  ErrorString = nullptr;
  // A negative record number would lie before the start of the file and must fail like one past
  // the end.
  EXPECT_EQ(Read_Context_Record(f, &r, -1), -1);
  EXPECT_STREQ(ErrorString, "Read_Context_Record -- read file io error");
  EXPECT_EQ(Write_Context_Record(f, blank, -1), -1);
  EXPECT_STREQ(ErrorString, "Write_Context_Record -- write file io error");
  Close_Contextual_Base(&f);
}

TEST_F(Phonebase, UpdateSetsOneNextlinkAndLeavesTheStreamAtTheTarget) {
  Bytes base;
  for (int n = 0; n < 10; ++n) {
    // The records use the host's order, so an update that rewrote a whole record would still
    // produce the same bytes apart from nextlink.
    Bytes r = context_bytes(machineorder == 0, 10 * n);
    base.insert(base.end(), r.begin(), r.end());
  }
  put("db.dbf", base);
  FILE* f = nullptr;
  ASSERT_EQ(Open_Contextual_Base(&f, path("db.dbf").c_str()), 1);
  ASSERT_EQ(Update_Context_Record(f, 5, 9), 1);
  // The stream ends at record 9, the new link's target: 9 * 52 = 468. A write at the current
  // position would then fall on that record.
  EXPECT_EQ(std::ftell(f), 468);
  Close_Contextual_Base(&f);
  Bytes expected = base;
  Bytes nine;
  append(&nine, 9, 4, machineorder == 0);
  // nextlink of record 5 sits at 5 * 52 + 12 = 272. Comparing the complete file shows that nothing
  // around those four bytes changed.
  std::copy(nine.begin(), nine.end(), expected.begin() + 5 * 52 + 12);
  EXPECT_EQ(get("db.dbf"), expected);
}

TEST_F(Phonebase, OpeningMissingBases) {
  FILE* f = nullptr;
  EXPECT_EQ(Open_Contextual_Base(&f, path("db.dbf").c_str()), -1);
  EXPECT_STREQ(ErrorString, "No such file or directory");
  EXPECT_EQ(Open_FileID_Base(&f, path("db.id").c_str()), -1);
  EXPECT_STREQ(ErrorString, "No such file or directory");
  EXPECT_FALSE(fs::exists(path("db.dbf")));
  EXPECT_FALSE(fs::exists(path("db.id")));

  CREATE_DATABASE = 1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(Open_Contextual_Base(&f, path("db.dbf").c_str()), 1);
  // A base just created is empty, so its end is also its start.
  EXPECT_EQ(std::ftell(f), 0);
  Close_Contextual_Base(&f);
  ASSERT_EQ(Open_FileID_Base(&f, path("db.id").c_str()), 1);
  EXPECT_EQ(std::ftell(f), 0);
  Close_FileID_Base(&f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Assuming database does not exist --> attempting to create\n"
            "Assuming ID File does not exist --> attempting to create\n");
  EXPECT_EQ(fs::file_size(path("db.dbf")), 0u);
  EXPECT_EQ(fs::file_size(path("db.id")), 0u);

  testing::internal::CaptureStderr();
  // Reset so that the null check below speaks for this failed open and not for the close before
  // it.
  f = nullptr;
  EXPECT_EQ(Open_Contextual_Base(&f, path("missing/db.dbf").c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Assuming database does not exist --> attempting to create\n");
  EXPECT_STREQ(ErrorString, "No such file or directory");
  EXPECT_EQ(f, nullptr);

  // A file-ID base that cannot be created ends the process with status 1, while a context base in
  // the same situation returns -1. The call therefore needs a child process.
  EXPECT_EXIT(Open_FileID_Base(&f, path("missing/db.id").c_str()), testing::ExitedWithCode(1),
              "^Assuming ID File does not exist --> attempting to create\n$");
}

TEST_F(Phonebase, FileIDRecordsOfEitherOrderAndTheirLookup) {
  const bool other_is_big = machineorder != 0;
  // The order byte belongs to the record and not to the file, so one base may mix both orders, and
  // each record is swapped or left alone by its own byte.
  put("db.id", join({fileid_bytes(other_is_big, "/c/u1.vavo", "/c", 0),
                     fileid_bytes(false, "/c/u2.vavo", "/c", 40),
                     fileid_bytes(true, "/d/u3.vavo", "/d", 70000)}));
  FILE* f = nullptr;
  ASSERT_EQ(Open_FileID_Base(&f, path("db.id").c_str()), 1);
  FileIDRecord r;
  ASSERT_EQ(Read_FileID_Record(f, &r, 2), 1);
  EXPECT_STREQ(r.filename, "/d/u3.vavo");
  EXPECT_STREQ(r.directory, "/d");
  EXPECT_EQ(r.headorder, 0);
  // 70000 does not fit in 16 bits, so all four bytes of the start point have to be put in the
  // right order.
  EXPECT_EQ(r.start_point, 70000);
  EXPECT_EQ(r.reserved, 1.5f);
  EXPECT_EQ(Read_FileID_Record(f, &r, 3), -1);
  EXPECT_STREQ(ErrorString, "Read_FileID_Record -- read file io error");

  FileIDRecord key{};
  std::strcpy(key.filename, "/d/u3.vavo");
  std::strcpy(key.directory, "/d");
  // Reading counts records from 0, but the returned file ID counts from 1: the record read as 2
  // has ID 3. Both the filename and the directory must match, as the next lookup shows.
  EXPECT_EQ(Return_FileID(f, key), 3);
  std::strcpy(key.directory, "/c");
  EXPECT_EQ(Return_FileID(f, key), -1);
  std::strcpy(key.filename, "/c/u1.vavo");
  // The failed search before this one has gone through the base, so finding the first record shows
  // that a search starts again from the beginning.
  EXPECT_EQ(Return_FileID(f, key), 1);

  // Record 3 is the first free position, so this appends. r was read from a big-endian record, yet
  // the bytes must come out in the host's order.
  ASSERT_EQ(Write_FileID_Record(f, r, 3), 1);
  Close_FileID_Base(&f);
  const Bytes file = get("db.id");
  ASSERT_EQ(file.size(), 4u * 412);
  EXPECT_EQ(Bytes(file.begin() + 3 * 412, file.end()),
            fileid_bytes(machineorder == 0, "/d/u3.vavo", "/d", 70000));
}

TEST_F(Phonebase, FailedAllocationsLeaveNothingBehind) {
  put("db.ndx", join({index_entry(false, "a", -1, -1)}));
  // fail_at picks the allocation: the phoneme table comes first and the links second. If the
  // second fails, the table already allocated must not be handed out either.
  const struct {
    const char* file;
    int create;
    int fail_at;
    const char* text;
  } cases[] = {
      {"db.ndx", 0, 1, "Read_Index_FIlee: PhonemeIndex -- malloc failed"},
      {"db.ndx", 0, 2, "Read_Index_File: PreviousLink -- malloc failed"},
      {"new.ndx", 1, 1, "Read_Index_File: PhonemeIndex -- malloc failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CREATE_DATABASE = c.create;
    testing::internal::CaptureStderr();
    // A nonzero errno would put the system's message into ErrorString in place of the routine's
    // own text.
    errno = 0;
    fail_calloc_at = c.fail_at;
    EXPECT_EQ(Read_Index_File(path(c.file).c_str(), &table_, &links_), -1);
    fail_calloc_at = 0;
    // Ends the capture and drops the creation message that the last case prints.
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(ErrorString, c.text);
    EXPECT_EQ(table_, nullptr);
    EXPECT_EQ(links_, nullptr);
  }

  // A failed growth leaves the table's size as it was; the next growth succeeds.
  CREATE_DATABASE = 1;
  ASSERT_EQ(Read_Index_File(path("db.ndx").c_str(), &table_, &links_), 1);
  errno = 0;
  fail_realloc_at = 1;
  EXPECT_EQ(lookup("b"), -1);
  EXPECT_STREQ(ErrorString, "Retrieve_Phoneme_Index:PhonemeIndex - realloc failed");
  EXPECT_EQ(buffersize, 1);
  errno = 0;
  // The table is reallocated before the links, so here the table has already grown when the links
  // fail. buffersize must stay at 1 all the same, because it holds for both arrays.
  fail_realloc_at = 2;
  EXPECT_EQ(lookup("b"), -1);
  fail_realloc_at = 0;
  EXPECT_STREQ(ErrorString, "Retrieve_Phoneme_Index:PreviousLink - realloc failed");
  EXPECT_EQ(buffersize, 1);
  // Both arrays must still be usable after the failures: the new name takes entry 2, the size goes
  // from 1 to 21, and the old name keeps its number.
  EXPECT_EQ(lookup("b"), 2);
  EXPECT_EQ(buffersize, 21);
  EXPECT_EQ(lookup("a"), 1);
}

TEST_F(Phonebase, PrintedRecords) {
  ContextRecord r{};
  r.headorder = 1;
  r.from_file_id = 2;
  r.prevlink = -1;
  r.nextlink = 4;
  r.ph_curr = 7;
  r.startloc = 100;
  r.endloc = 150;
  r.ph_prev = 0;
  r.prev_start = 100;
  r.ph_next = -3;
  r.next_end = 170;
  r.ph_prevlink = -1;
  r.ph_nextlink = 12;
  testing::internal::CaptureStderr();
  Print_Context_Record(r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "headorder   : 1\nfrom_file_id: 2\nprevlink    : -1\nnextlink    : 4\n"
            "ph_curr     : 7\nstartloc    : 100\nendloc      : 150\nph_prev     : 0\n"
            "prev_start  : 100\nph_next     : -3\nnext_end    : 170\nph_prevlink : -1\n"
            "ph_nextlink : 12\n\n");
  // The directory is printed before the filename, and the reserved field does not appear in the
  // output.
  FileIDRecord f{};
  std::strcpy(f.filename, "/c/u.vavo");
  std::strcpy(f.directory, "/c");
  f.headorder = 0;
  f.start_point = 5;
  testing::internal::CaptureStderr();
  Print_FileID_Record(f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "directory  : /c\nfilename   : /c/u.vavo\nheadorder  : 0\nstart_point: 5\n");
}

}  // namespace

namespace {

// Positions count segments from 1, with 0 for a sound span. Touching ends and empty segments are
// sound. In the overlap case the second segment starts at 20, before the first ends at 75, so the
// fault is at 2.
TEST(Dbcheck, CheckSpanFindsTheFirstReversedOverlappingOrDetachedSegment) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 2>> segments;
    int gaps_allowed;
    int fault, position;
  };
  const Case cases[] = {
      {"touching, with an empty segment", {{0, 10}, {10, 10}, {10, 25}}, 0, SPAN_SOUND, 0},
      {"nothing", {}, 0, SPAN_SOUND, 0},
      {"ends before it starts", {{0, 10}, {10, 30}, {30, 20}}, 1, SPAN_REVERSED, 3},
      {"starts inside the one before", {{10, 75}, {20, 160}}, 1, SPAN_OVERLAP, 2},
      {"gap", {{0, 10}, {12, 20}}, 0, SPAN_GAP, 2},
      {"gap allowed", {{0, 10}, {12, 20}}, 1, SPAN_SOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segment* tier = NewTier();
    ASSERT_NE(tier, nullptr);
    // The tier starts with a head that holds no segment, so the first real one is tier->sl_next.
    // last moves along with the additions and stays on the head if there are none.
    Segment* last = tier;
    for (const auto& [start, end] : c.segments) {
      ASSERT_EQ(AddSegment(tier, start, end, "a"), 1);
      last = last->sl_next;
    }
    const Segment* first = c.segments.empty() ? nullptr : tier->sl_next;
    // A segment after the span's last one is no part of it.
    ASSERT_EQ(AddSegment(tier, 1000, 900, "a"), 1);
    int position = 0;
    EXPECT_EQ(Check_Span(first, last, c.gaps_allowed, &position), c.fault);
    EXPECT_EQ(position, c.position);
    FreeTier(tier);
  }
  EXPECT_EQ(Span_Fault_Text(SPAN_SOUND), nullptr);
  EXPECT_STREQ(Span_Fault_Text(SPAN_OVERLAP), "starts before the segment before it ends");
}

TEST(Dbcheck, AnIndexLongerThanPhonemeNumbersReachIsRefused) {
  char pattern[] = "/tmp/phonebase-index-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/db.ndx";
  // This test does not use the fixture, so it sets the globals that loading depends on itself.
  machineorder = static_cast<char>(HostOrder());
  CREATE_DATABASE = 0;
  for (long entries : {32767L, 32768L}) {
    SCOPED_TRACE(entries);
    {
      // The inner block closes the stream, so all entries are on disk before the index is read.
      std::ofstream out(path, std::ios::binary);
      // Eight ff bytes make both links -1 in either byte order.
      const std::string free_slot =
          std::string(1, machineorder) + std::string(23, '\0') + std::string(8, '\xff');
      for (long k = 0; k < entries; ++k) out << free_slot;
    }
    IndexEntry* table = nullptr;
    int* links = nullptr;
    const int result = Read_Index_File(path.c_str(), &table, &links);
    if (entries == 32767) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(buffersize, 32767);
    } else {
      // 32768 no longer fits in a signed 16-bit phoneme number, so the load is refused as a whole
      // and hands out no table.
      EXPECT_EQ(result, -1);
      EXPECT_STREQ(ErrorString, "Read_Index_File -- index longer than 32767 entries");
      EXPECT_EQ(table, nullptr);
    }
    std::free(table);
    std::free(links);
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
