// The labsync record operations and change-log checks, on databases made with labload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "dbcheck.h"
#include "dbstream.h"
#include "errorstr.h"
#include "hostorder.h"
#include "lab_sync.h"
#include "multidim.h"

// The C++ allocations go through the wrapped malloc too, so that the n-th of them can fail.
#define ALLOC_FAILURE_MALLOC
#define ALLOC_FAILURE_NEW_VIA_MALLOC
#include "alloc_failure.h"

namespace {

namespace fs = std::filesystem;

// Start and end count frames. The files made from these segments declare one millisecond per
// frame, so the numbers are milliseconds as well.
struct Seg {
  int start, end;
  const char* label;
};

// A database in a fresh folder, made by labload from one utterance per list of segments, and
// opened the way labsync opens it.
class Database {
 public:
  // Opens the database into the globals contextfile, idfile, PhonemeIndex and PreviousLink, so
  // only one Database may be alive at a time. A failure is not reported here: it leaves ready()
  // false, which a test must ask for before using anything else.
  explicit Database(const std::vector<std::vector<Seg>>& utterances) {
    // mkdtemp writes the folder's name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/labsync_test.XXXXXX";
    folder_ = mkdtemp(pattern);
    std::string command = std::string(TOOLKIT_BIN_DIR) + "/labload " + folder_ + "/db";
    for (std::size_t u = 0; u < utterances.size(); ++u) {
      std::string path = folder_ + "/u" + std::to_string(u) + ".vavo";
      // The stream closes at the end of each pass, so the text is on disk before labload is
      // started.
      std::ofstream out(path);
      out << "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n";
      for (const Seg& s : utterances[u]) out << s.start << ' ' << s.end << ' ' << s.label << '\n';
      command += " " + path;
    }
    command += " >/dev/null 2>&1";
    loaded_ = std::system(command.c_str()) == 0;
    machineorder = static_cast<char>(HostOrder());
    // CREATE_DATABASE is 0 just while the files labload made are opened, and is set to 1 once that
    // is done, whether or not it worked. A step that fails skips the ones after it.
    CREATE_DATABASE = 0;
    opened_ = loaded_ && Read_Index_File(path("ndx").c_str(), &PhonemeIndex, &PreviousLink) == 1 &&
              Open_Contextual_Base(&contextfile, path("dbf").c_str()) == 1 &&
              Open_FileID_Base(&idfile, path("id").c_str()) == 1;
    CREATE_DATABASE = 1;
  }
  // The null tests cover an opening that stopped part of the way. The index arrays came from the C
  // allocator, hence free, and are set to null so that the next Database does not find stale
  // pointers.
  ~Database() {
    if (contextfile != nullptr) Close_Contextual_Base(&contextfile);
    if (idfile != nullptr) Close_FileID_Base(&idfile);
    std::free(PhonemeIndex);
    std::free(PreviousLink);
    PhonemeIndex = nullptr;
    PreviousLink = nullptr;
    fs::remove_all(folder_);
  }
  bool ready() const { return opened_; }
  // The number of broken invariants, each printed; -1 when the database cannot be read.
  int problems() const {
    std::fflush(contextfile);
    DatabaseCheck check;
    if (Check_Database(contextfile, idfile, -1, stdout, &check) != 1) return -1;
    return check.problems;
  }
  std::string path(const char* extension) const { return folder_ + "/db." + extension; }

  // An EXPECT in a helper that returns a value notes the failure but lets the test go on, so the
  // record is zeroed first and never holds stray bytes.
  ContextRecord record(int n) const {
    ContextRecord r{};
    EXPECT_EQ(Read_Context_Record(contextfile, &r, n), 1) << "record " << n;
    return r;
  }
  int records() const {
    // The size is taken from the file on disk, where a record still in the stream's buffer would
    // not be counted.
    std::fflush(contextfile);
    return static_cast<int>(fs::file_size(path("dbf")) / sizeof(ContextRecord));
  }
  int start_point(int u) const {
    FileIDRecord f{};
    EXPECT_EQ(Read_FileID_Record(idfile, &f, u), 1);
    return f.start_point;
  }
  // Phoneme numbers start at 1, so the arrays are indexed with one less. A name not yet known is
  // added, and the arrays are passed by address for that, so do not keep a reference from entry()
  // across a lookup of a new name.
  int phoneme(const char* name) const {
    return Retrieve_Phoneme_Index(name, &PhonemeIndex, &PreviousLink);
  }
  const IndexEntry& entry(const char* name) const { return PhonemeIndex[phoneme(name) - 1]; }

 private:
  std::string folder_;
  bool loaded_ = false;
  bool opened_ = false;
};

// Records 0-4: sil 0-100, u 100-150, v 150-200, w 200-260, sil 260-300.
const std::vector<std::vector<Seg>> kOne = {
    {{0, 100, "sil"}, {100, 150, "u"}, {150, 200, "v"}, {200, 260, "w"}, {260, 300, "sil"}}};
// Records 0-4: a b a c a, 10 units each; phoneme a's chain is 0, 2, 4.
const std::vector<std::vector<Seg>> kRepeats = {
    {{0, 10, "a"}, {10, 20, "b"}, {20, 30, "a"}, {30, 40, "c"}, {40, 50, "a"}}};

// A macro and not a function, because a failed ASSERT returns from the function it stands in and
// must end the test itself.
#define REQUIRE_DATABASE(db)                                                         \
  ASSERT_TRUE((db).ready()) << "labload did not make the database: " TOOLKIT_BIN_DIR \
                               "/labload "                                           \
                               "must be built before this test"

TEST(Labsync, InsertTakesTheStartOfTheRecordItGoesInFrontOf) {
  Database db(kOne);
  REQUIRE_DATABASE(db);
  ASSERT_EQ(db.records(), 5);
  // The new record is appended as number 5 whatever its place in time. It takes v's old start, 150
  // to 170, and v is cut to 170 to 200. Order in the utterance therefore follows ph_prevlink and
  // ph_nextlink, not record numbers.
  EXPECT_EQ(Insert_Context_Record(contextfile, 2, "y", 20), 5);
  EXPECT_EQ(db.records(), 6);
  const int y = db.phoneme("y"), u = db.phoneme("u"), v = db.phoneme("v");
  ContextRecord x = db.record(5), a = db.record(2), b = db.record(1);
  EXPECT_EQ(x.ph_curr, y);
  EXPECT_EQ(x.from_file_id, a.from_file_id);
  EXPECT_EQ(std::vector<int>({x.startloc, x.endloc, x.ph_prev, x.prev_start, x.ph_next, x.next_end,
                              x.ph_prevlink, x.ph_nextlink}),
            std::vector<int>({150, 170, u, 100, v, 200, 1, 2}));
  EXPECT_EQ(std::vector<int>({a.startloc, a.ph_prev, a.prev_start, a.ph_prevlink}),
            std::vector<int>({170, y, 150, 5}));
  EXPECT_EQ(std::vector<int>({b.ph_next, b.next_end, b.ph_nextlink}),
            std::vector<int>({y, 170, 5}));
  // A new phoneme: the record is alone in its chain.
  EXPECT_EQ(std::vector<int>({x.prevlink, x.nextlink}), std::vector<int>({-1, -1}));
  // Being alone, record 5 is both the first and the last of its phoneme, and PreviousLink holds
  // that last record too.
  EXPECT_EQ(db.entry("y").firstlink, 5);
  EXPECT_EQ(db.entry("y").lastlink, 5);
  EXPECT_EQ(PreviousLink[y - 1], 5);
}

TEST(Labsync, InsertAndExportLeaveADatabaseThatPassesEveryCheck) {
  Database db(kRepeats);
  REQUIRE_DATABASE(db);
  ASSERT_EQ(db.problems(), 0);
  ASSERT_EQ(Insert_Context_Record(contextfile, 3, "a", 4), 5);
  EXPECT_GT(db.problems(), 0);  // record 4 still names the old start of record 3
  // The insertion takes 30 to 34 and moves c's start to 34, but record 4 still has 30 as its
  // prev_start. Exporting record 3 passes the new start on, so the two calls belong together in
  // this order.
  ASSERT_EQ(Export_Context_Changes(contextfile, 3), 1);
  EXPECT_EQ(db.problems(), 0);
}

TEST(Labsync, InsertJoinsTheTailOfAnExistingPhoneme) {
  Database db(kRepeats);
  REQUIRE_DATABASE(db);
  EXPECT_EQ(Insert_Context_Record(contextfile, 3, "a", 4), 5);
  // The new segment lies at 30 to 34, before record 4 in time, yet joins after it: a phoneme's
  // chain grows at its tail and is not sorted by time. It now runs 0, 2, 4, 5.
  EXPECT_EQ(db.record(4).nextlink, 5);
  EXPECT_EQ(db.record(5).prevlink, 4);
  EXPECT_EQ(db.entry("a").firstlink, 0);
  EXPECT_EQ(db.entry("a").lastlink, 5);
  EXPECT_EQ(PreviousLink[db.phoneme("a") - 1], 5);
}

TEST(Labsync, InsertInFrontOfTheFirstRecordMovesTheEntryPoint) {
  Database db({{{0, 30, "a"}, {30, 40, "b"}}, {{5, 25, "b"}, {25, 30, "a"}}});
  REQUIRE_DATABASE(db);
  // Record 2 opens the second utterance. The new record has nothing before it, so ph_prevlink is
  // -1, ph_prev is 0 and prev_start repeats its own start of 5. The utterance's start point must
  // move from 2 to 4, or a walk from there would miss the new segment.
  EXPECT_EQ(Insert_Context_Record(contextfile, 2, "c", 8), 4);
  ContextRecord x = db.record(4), a = db.record(2);
  EXPECT_EQ(std::vector<int>({x.startloc, x.endloc, x.ph_prevlink, x.ph_prev, x.prev_start}),
            std::vector<int>({5, 13, -1, 0, 5}));
  EXPECT_EQ(std::vector<int>({a.startloc, a.prev_start, a.ph_prevlink, a.ph_prev}),
            std::vector<int>({13, 5, 4, db.phoneme("c")}));
  EXPECT_EQ(db.start_point(0), 0);
  EXPECT_EQ(db.start_point(1), 4);
}

TEST(Labsync, DeleteInTheMiddleRelinksBothChains) {
  Database db(kRepeats);
  REQUIRE_DATABASE(db);
  ContextRecord before = db.record(2);
  // Returns the number of the record that followed. The file keeps its five records: the deleted
  // one stays in place with its links and file number set to -1, so no other record number
  // changes. Its time goes to the follower, which now spans 20 to 40.
  EXPECT_EQ(Delete_Context_Record(contextfile, 2), 3);
  EXPECT_EQ(db.records(), 5);
  EXPECT_EQ(db.record(0).nextlink, 4);
  EXPECT_EQ(db.record(4).prevlink, 0);
  ContextRecord p = db.record(1), n = db.record(3), gone = db.record(2);
  EXPECT_EQ(p.ph_nextlink, 3);
  EXPECT_EQ(p.ph_next, db.phoneme("c"));
  EXPECT_EQ(p.next_end, 40);
  EXPECT_EQ(std::vector<int>({n.ph_prevlink, n.startloc, n.prev_start, n.ph_prev}),
            std::vector<int>({1, 20, 10, db.phoneme("b")}));
  EXPECT_EQ(std::vector<int>({gone.from_file_id, gone.prevlink, gone.nextlink, gone.ph_prevlink,
                              gone.ph_nextlink}),
            std::vector<int>(5, -1));
  // The deleted record still holds its phoneme and times; what marks it as dropped is the -1 in
  // the fields checked above.
  EXPECT_EQ(std::vector<int>({gone.ph_curr, gone.startloc, gone.endloc}),
            std::vector<int>({before.ph_curr, 20, 30}));
}

TEST(Labsync, DeleteAtTheEndsOfChains) {
  Database db(kRepeats);
  REQUIRE_DATABASE(db);
  // Record 4: tail of phoneme a and last of its utterance.
  EXPECT_EQ(Delete_Context_Record(contextfile, 4), -1);
  EXPECT_EQ(db.entry("a").lastlink, 2);
  EXPECT_EQ(PreviousLink[db.phoneme("a") - 1], 2);
  // With nothing after it, record 3 has no next link, phoneme 0 as its next and its own end, 40,
  // as next_end.
  ContextRecord last = db.record(3);
  EXPECT_EQ(std::vector<int>({last.ph_nextlink, last.ph_next, last.next_end}),
            std::vector<int>({-1, 0, 40}));
  // Record 0: head of phoneme a and first of its utterance.
  EXPECT_EQ(Delete_Context_Record(contextfile, 0), 1);
  // The deletions build on each other. Phoneme a had records 0, 2 and 4 and is down to record 2,
  // which is now both head and tail. The follower also takes over time 0, so the utterance still
  // starts where it did.
  EXPECT_EQ(db.entry("a").firstlink, 2);
  EXPECT_EQ(db.start_point(0), 1);
  EXPECT_EQ(db.record(1).startloc, 0);
  EXPECT_EQ(db.record(1).ph_prevlink, -1);
  // Record 3: the only c.
  EXPECT_EQ(Delete_Context_Record(contextfile, 3), -1);
  EXPECT_EQ(db.entry("c").firstlink, -1);
  EXPECT_EQ(db.entry("c").lastlink, -1);
}

TEST(Labsync, ExportWritesNothingWhenNeighboursAgree) {
  Database db(kOne);
  REQUIRE_DATABASE(db);
  // A read-only stream fails every write, so success shows that nothing was written.
  FILE* read_only = std::fopen(db.path("dbf").c_str(), "rb");
  ASSERT_NE(read_only, nullptr);
  EXPECT_EQ(Export_Context_Changes(read_only, 2), 1);
  std::fclose(read_only);
  // Now the record disagrees with both neighbours: v ends at 190 while w starts at 200. The export
  // changes the neighbours to match the record, not the reverse.
  ContextRecord r = db.record(2);
  r.endloc = 190;
  ASSERT_EQ(Write_Context_Record(contextfile, r, 2), 1);
  EXPECT_EQ(Export_Context_Changes(contextfile, 2), 1);
  EXPECT_EQ(db.record(3).startloc, 190);
  EXPECT_EQ(db.record(1).next_end, 190);
}

TEST(Labsync, EditWithTheSamePhonemeCopiesOnlyTheSevenFields) {
  Database db(kRepeats);
  REQUIRE_DATABASE(db);
  const IndexEntry a = db.entry("a");
  ContextRecord stored = db.record(2);
  ContextRecord v = stored;
  // The new values differ from the stored ones, so a field that was not copied shows up. The
  // second row sets the file number and the four links, which belong to the database's own chains
  // and must be left as stored.
  v.startloc = 21, v.endloc = 29, v.ph_prev = 7, v.prev_start = 3, v.ph_next = 8, v.next_end = 44;
  v.from_file_id = 99, v.prevlink = 77, v.nextlink = 78, v.ph_prevlink = 79, v.ph_nextlink = 80;
  EXPECT_EQ(Edit_Context_Record(contextfile, v, 2), 1);
  ContextRecord r = db.record(2);
  EXPECT_EQ(
      std::vector<int>({r.startloc, r.endloc, r.ph_prev, r.prev_start, r.ph_next, r.next_end}),
      std::vector<int>({21, 29, 7, 3, 8, 44}));
  EXPECT_EQ(
      std::vector<int>({r.from_file_id, r.prevlink, r.nextlink, r.ph_prevlink, r.ph_nextlink}),
      std::vector<int>({stored.from_file_id, stored.prevlink, stored.nextlink, stored.ph_prevlink,
                        stored.ph_nextlink}));
  EXPECT_EQ(std::memcmp(&db.entry("a"), &a, sizeof a), 0);
}

TEST(Labsync, EditMovesTheOnlyRecordOfAPhonemeToAnother) {
  Database db(kRepeats);
  REQUIRE_DATABASE(db);
  ContextRecord v = db.record(3);  // the only c
  // Changing ph_curr moves the record from one chain to another. Phoneme c is left empty, with -1
  // at both ends, and record 3 is joined behind record 1 in the chain of b.
  v.ph_curr = static_cast<short>(db.phoneme("b"));
  EXPECT_EQ(Edit_Context_Record(contextfile, v, 3), 1);
  EXPECT_EQ(db.entry("c").firstlink, -1);
  EXPECT_EQ(db.entry("c").lastlink, -1);
  EXPECT_EQ(db.entry("b").firstlink, 1);
  EXPECT_EQ(db.entry("b").lastlink, 3);
  EXPECT_EQ(db.record(1).nextlink, 3);
  EXPECT_EQ(db.record(3).prevlink, 1);
  // Read again so that v starts from the record as the first move left it, with phoneme b.
  v = db.record(3);
  v.ph_curr = static_cast<short>(db.phoneme("fresh"));  // a phoneme without records
  EXPECT_EQ(Edit_Context_Record(contextfile, v, 3), 1);
  EXPECT_EQ(db.entry("fresh").firstlink, 3);
  EXPECT_EQ(db.entry("fresh").lastlink, 3);
  EXPECT_EQ(db.entry("b").lastlink, 1);
  EXPECT_EQ(db.record(1).nextlink, -1);
}

// Each failing operation prints its own numbered line on standard error, and a failure inside
// an operation that another one called prints a chain from the innermost line outwards.
TEST(Labsync, FailuresPrintNumberedLinesFromTheInnermostOutwards) {
  Database db(kOne);
  REQUIRE_DATABASE(db);
  const std::string unread = "Read_Context_Record -- read file io error";
  testing::internal::CaptureStderr();
  // The database has records 0 to 4, so 5, -1 and 7 all fail at the first read, before anything is
  // changed.
  EXPECT_EQ(Insert_Context_Record(contextfile, 5, "u", 10), -1);
  EXPECT_EQ(Delete_Context_Record(contextfile, -1), -1);
  EXPECT_EQ(Export_Context_Changes(contextfile, 7), -1);
  EXPECT_EQ(Edit_Context_Record(contextfile, db.record(2), 5), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Insert_Context_Record -> 1: " + unread + "\nDelete_Context_Record -> 1: " + unread +
                "\nExport_Context_Changes -> 1: " + unread +
                "\nEdit_Context_Record -> 1: " + unread + "\n");
  // Through a stream that cannot write, the first record of the span is read but not stored.
  FILE* read_only = std::fopen(db.path("dbf").c_str(), "rb");
  ASSERT_NE(read_only, nullptr);
  Segment* tier = NewTier();
  ASSERT_NE(tier, nullptr);
  ASSERT_EQ(AddSegment(tier, 0, 60, "u"), 1);
  ASSERT_EQ(AddSegment(tier, 60, 100, "v"), 1);
  // These globals say whether an excerpt includes the neighbour before and after its record. They
  // outlive a test, so each test that depends on them sets them itself.
  pre = post = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Change_Context_Segment(read_only, 1, tier->sl_next, tier->sl_next->sl_next), -1);
  const std::string why = "Bad file descriptor";  // the system's text for the refused write
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Edit_Context_Record -> 7: " + why + "\nChange_Context_Segment -> 8: " + why + "\n");
  std::fclose(read_only);
  FreeTier(tier);
}

// The caller closes the stream, which also removes the temporary file. The rewind is needed both
// to read from the start and to switch the stream from writing to reading.
FILE* text_stream(const std::string& text) {
  FILE* f = std::tmpfile();
  std::fputs(text.c_str(), f);
  std::rewind(f);
  return f;
}

TEST(Labsync, ReadStringList) {
  // Rows of ten bytes hold nine characters and the closing zero, which is why the ten-character
  // name is refused below.
  void** table = Alloc2d(255, 10, 1);
  ASSERT_NE(table, nullptr);
  char** rows = reinterpret_cast<char**>(table);
  struct Case {
    const char* text;
    int n, result;
    const char* error;
  };
  const Case cases[] = {
      {"  aa\tbb\n\ncc dd", 3, 3, nullptr},
      {"", 0, 0, nullptr},
      {"aa bb", 3, -1, "Could not parse log file"},
      {"123456789 1234567890", 2, -1, "Phoneme name in log file too long for its table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FILE* f = text_stream(c.text);
    // Cleared so that a message left by an earlier case cannot stand in for one this case failed
    // to set.
    ErrorString = nullptr;
    EXPECT_EQ(Read_String_List(f, rows, c.n), c.result);
    if (c.error != nullptr) {
      EXPECT_STREQ(ErrorString, c.error);
    }
    std::fclose(f);
  }
  // Names read before a failure stay in the table: the last case stored its first name and then
  // failed on the second.
  EXPECT_STREQ(rows[0], "123456789");
  Free2d(table);
  // The row width is the table's own: 19 characters fit a 20-byte row, 20 do not.
  table = Alloc2d(255, 20, 1);
  ASSERT_NE(table, nullptr);
  rows = reinterpret_cast<char**>(table);
  FILE* f = text_stream("1234567890123456789 12345678901234567890");
  EXPECT_EQ(Read_String_List(f, rows, 1), 1);
  EXPECT_STREQ(rows[0], "1234567890123456789");
  EXPECT_EQ(Read_String_List(f, rows + 1, 1), -1);
  EXPECT_STREQ(ErrorString, "Phoneme name in log file too long for its table");
  std::fclose(f);
  Free2d(table);
}

TEST(Labsync, ValidateChecksEveryExcerptAndRewindsTheLog) {
  Database db(kOne);
  REQUIRE_DATABASE(db);
  Segment* tier = NewTier();
  ASSERT_NE(tier, nullptr);
  // Three excerpts with pre and post set: the span u, v, w around record 2 (160 units), the
  // span sil, u, v around record 1 (200 units) and the span v, w, sil around record 3 (150).
  const Seg segments[] = {{0, 1, "lead"},        {1, 101, "a"},        {101, 161, "b"},
                          {161, 162, "notting"}, {162, 362, "a"},      {362, 363, "notting"},
                          {363, 513, "c"},       {513, 514, "notting"}};
  for (const Seg& s : segments) ASSERT_EQ(AddSegment(tier, s.start, s.end, s.label), 1);
  pre = post = 1;
  struct Case {
    const char* log;
    int valid;
    const char* printed;
  };
  // The records are matched to the excerpts in order. In the fourth case the second excerpt has
  // 200 units, but the span around record 3 has 150, so swapping two numbers is enough to fail.
  const Case cases[] = {
      {"2\n1\n3\n", 1, ""},
      {"2\n1\n", 0, "file length mismacth\n"},
      {"2\n1\n3\n3\n", 0, ""},
      {"2\n3\n1\n", 0, ""},  // the second and third excerpts do not fit these records
      {"2\n1\n0\n", 0, "Record 0 has no previous record in its utterance\n"},
      {"4\n1\n3\n", 0, "Record 4 has no following record in its utterance\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    FILE* log = text_stream(std::string("1 1 1\n1 1\nu\nv\nw\n") + c.log);
    // Skips the eight words in front of the record numbers. A suppressed conversion is not
    // counted, so success returns 0 and the end of the file would return -1.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(std::fscanf(log, "%*s"), 0);
    // The mark is where the record numbers begin. After a valid log the stream must stand here
    // again, so that they can be read a second time.
    long mark = std::ftell(log);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Validate_LogFile(log, tier), c.valid);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    if (c.valid) {
      EXPECT_EQ(std::ftell(log), mark);
    }
    std::fclose(log);
  }
  // With neither flag an excerpt is measured against its record's own length.
  pre = post = 0;
  Segment* one = NewTier();
  ASSERT_EQ(AddSegment(one, 0, 0, "lead"), 1);
  ASSERT_EQ(AddSegment(one, 0, 50, "v"), 1);
  ASSERT_EQ(AddSegment(one, 50, 50, "notting"), 1);
  FILE* log = text_stream("2\n");
  EXPECT_EQ(Validate_LogFile(log, one), 1);
  std::fclose(log);
  FreeTier(one);
  FreeTier(tier);
}

// A merge inside an update with its n-th allocation failing, for n = 1, 2, ... until one
// completes: Lab_Sync fails with a message (no exception leaves it) or merges, and the update is
// dropped either way.
TEST(Labsync, FailedAllocationsFailTheMerge) {
  Database db(kOne);
  REQUIRE_DATABASE(db);
  // Everything is closed first because each pass of the loop opens the files anew inside its own
  // update.
  Close_Contextual_Base(&contextfile);
  Close_FileID_Base(&idfile);
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  PhonemeIndex = nullptr;
  PreviousLink = nullptr;
  const std::string name = db.path("ndx").substr(0, db.path("ndx").size() - 4);
  const std::string vavo = name + ".vavo", log = name + ".log";
  // The excerpt is 50, 70 and 40 units, 160 in all, as long as u, v and w in the database. So it
  // passes the length check while moving the boundary between v and w.
  std::ofstream(vavo) << "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n"
                         "0 1 lead\n1 51 u\n51 121 v\n121 161 w\n161 162 notting\n";
  std::ofstream(log) << "1 1 1\n1 1\nu\nv\nw\n2\n";
  const std::string ndx = db.path("ndx"), dbf = db.path("dbf"), id = db.path("id");
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 2000) << "the merge never completed";
    SCOPED_TRACE("allocation " + std::to_string(n));
    // The update begins before the files are opened, so that what the merge does to them belongs
    // to the update and can be dropped.
    ASSERT_EQ(Begin_Database_Update(name.c_str()), 1);
    ASSERT_EQ(Read_Index_File(ndx.c_str(), &PhonemeIndex, &PreviousLink), 1);
    ASSERT_EQ(Open_Contextual_Base(&contextfile, dbf.c_str()), 1);
    ASSERT_EQ(Open_FileID_Base(&idfile, id.c_str()), 1);
    int result;
    bool failed;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
      // The guard covers just the merge and the reading of its counter; the test's own allocations
      // and the output capture stay outside. If the counter reached n, the chosen allocation was
      // asked for and refused.
      FailNthAllocation guard(n, ENOMEM);
      result = Lab_Sync(contextfile, vavo.c_str(), log.c_str());
      failed = alloc_failure::calls >= n;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // Lab_Sync may have ended the update itself, so this asks first. Dropping it gives the next
    // pass the same database to merge into.
    if (Database_Update_In_Progress() != 0) {
      ASSERT_EQ(Abort_Database_Update(), 1);
    }
    Close_Contextual_Base(&contextfile);
    Close_FileID_Base(&idfile);
    std::free(PhonemeIndex);
    std::free(PreviousLink);
    PhonemeIndex = nullptr;
    PreviousLink = nullptr;
    // The merge needed fewer than n allocations, so nothing was refused and it has to succeed.
    // This is the loop's normal way out.
    if (!failed) {
      EXPECT_EQ(result, 1) << said;
      break;
    }
    // A refused allocation may also be survived, so a result of 1 is accepted here and the loop
    // goes on to the next n.
    if (result != 1) {
      EXPECT_EQ(result, -1);
      EXPECT_NE(said, "") << "a failure says why";
    }
  }
  // Guards against a pass that proves nothing: if the allocations were not being counted, the
  // first round would already look complete.
  EXPECT_GT(n, 5) << "too few allocations were failed";
}

}  // namespace
