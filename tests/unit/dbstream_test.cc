// Database streams and the all-or-nothing update: a stream inside an update behaves like a plain
// file, nothing reaches the files before the commit, and a failure or a kill at any write, sync,
// rename, truncation or removal leaves (after recovery) the files exactly as before or after.
#include "dbstream.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "errorstr.h"
#include "faultinject.h"
#include "journal.hh"

// The C++ allocations go through the wrapped malloc too, so that the n-th of them can fail.
#define ALLOC_FAILURE_MALLOC
#define ALLOC_FAILURE_NEW_VIA_MALLOC
#include "alloc_failure.h"

namespace {

using Files = std::map<std::string, std::string>;  // file name -> bytes

class Folder {
 public:
  Folder() {
    char name[] = "/tmp/dbstream-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~Folder() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }
  std::string db() const { return path_ + "/db"; }

 private:
  std::string path_;
};

Files snapshot(const std::string& folder) {
  Files files;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The lock file stays once made; it is no part of the database's state.
    if (name == "." || name == ".." || name == "db.lock") continue;
    struct stat st;
    if (lstat((folder + "/" + name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      char target[256] = {};
      if (S_ISLNK(st.st_mode) &&
          readlink((folder + "/" + name).c_str(), target, sizeof target - 1) < 0)
        target[0] = '?';
      files[name] = S_ISLNK(st.st_mode) ? std::string("link to ") + target : "not a file";
      continue;
    }
    std::ifstream in(folder + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  closedir(d);
  return files;
}

void restore(const std::string& folder, const Files& files) {
  std::system(("rm -rf " + folder + "/*").c_str());
  for (const auto& [name, bytes] : files) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

bool unnamed_files(const std::string& folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A database of three files of random records.
Files some_database(unsigned seed) {
  std::mt19937 rng(seed);
  return {{"db.ndx", random_bytes(rng, 20 * 32)},
          {"db.dbf", random_bytes(rng, 300 * 52)},
          {"db.id", random_bytes(rng, 5 * 412)}};
}

bool put(FILE* f, long offset, const std::string& bytes) {
  return std::fseek(f, offset, SEEK_SET) == 0 &&
         std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

std::optional<std::string> get(FILE* f, long offset, std::size_t n) {
  std::string bytes(n, '\0');
  if (std::fseek(f, offset, SEEK_SET) != 0) return std::nullopt;
  bytes.resize(std::fread(bytes.data(), 1, n, f));
  return bytes;
}

// What labsync does to a database: records rewritten here and there and appended, one file-ID
// record changed, the index read and replaced by a shorter one through its temporary. Returns
// 0 when the update committed, another value when a step failed.
int edit_run(const std::string& db) {
  if (Begin_Database_Update(db.c_str()) < 0) return 10;
  std::mt19937 rng(7);
  FILE* base = Open_Database_File((db + ".dbf").c_str(), "r+b");
  if (base == nullptr) return 11;
  for (long record : {3L, 4L, 150L, 299L, 77L, 78L, 79L}) {
    std::string bytes = random_bytes(rng, 52);
    if (!put(base, record * 52, bytes) || get(base, record * 52, 52) != bytes) return 12;
  }
  for (long record = 300; record < 340; ++record)
    if (!put(base, record * 52, random_bytes(rng, 52))) return 13;
  FILE* ids = Open_Database_File((db + ".id").c_str(), "r+b");
  if (ids == nullptr || !put(ids, 2 * 412 + 404, "\x05\x00\x00\x00")) return 14;
  FILE* index = Open_Database_File((db + ".ndx").c_str(), "rb");
  if (index == nullptr) return 15;
  std::optional<std::string> entries = get(index, 0, 1 << 16);
  std::fclose(index);
  if (!entries || entries->size() != 640) return 16;
  std::string temporary = db + ".ndx.tmp";
  FILE* next = Open_Database_File(temporary.c_str(), "wb");
  if (next == nullptr || !put(next, 0, entries->substr(0, 600) + "renamed")) return 17;
  if (std::fclose(next) != 0) return 18;
  if (Replace_Database_File(temporary.c_str(), (db + ".ndx").c_str()) < 0) {
    Abort_Database_Update();
    return 19;
  }
  std::fclose(ids);
  // The context base is still open: the commit must take its buffered record with it.
  if (!put(base, 0, "last")) return 20;
  if (Commit_Database_Update() < 0) return 21;
  std::fclose(base);
  return 0;
}

// What labload does to a folder without a database: all three files created.
int create_run(const std::string& db) {
  if (Begin_Database_Update(db.c_str()) < 0) return 10;
  std::mt19937 rng(9);
  if (Open_Database_File((db + ".ndx").c_str(), "rb") != nullptr || errno != ENOENT) return 11;
  FILE* index = Open_Database_File((db + ".ndx").c_str(), "wb");
  if (index == nullptr || !put(index, 0, std::string(640, '\xff')) || std::fclose(index) != 0)
    return 12;
  FILE* base = Open_Database_File((db + ".dbf").c_str(), "r+b");
  if (base != nullptr) return 13;
  base = Open_Database_File((db + ".dbf").c_str(), "w+b");
  FILE* ids = Open_Database_File((db + ".id").c_str(), "w+b");
  if (base == nullptr || ids == nullptr) return 14;
  for (long record = 0; record < 100; ++record)
    if (!put(base, record * 52, random_bytes(rng, 52))) return 15;
  if (!put(ids, 0, random_bytes(rng, 412))) return 16;
  std::fclose(base);
  std::fclose(ids);
  FILE* next = Open_Database_File((db + ".ndx.tmp").c_str(), "wb");
  if (next == nullptr || !put(next, 0, random_bytes(rng, 640)) || std::fclose(next) != 0) return 17;
  if (Replace_Database_File((db + ".ndx.tmp").c_str(), (db + ".ndx").c_str()) < 0) {
    Abort_Database_Update();
    return 18;
  }
  return Commit_Database_Update() < 0 ? 19 : 0;
}

TEST(Dbstream, StreamsInsideAnUpdateBehaveLikePlainFiles) {
  // The same random operations on plain files and inside an update read the same bytes, and
  // after the commit the files are the same.
  Folder plain, virtual_files;
  const Files start = some_database(1);
  restore(plain.path(), start);
  restore(virtual_files.path(), start);
  ASSERT_EQ(Begin_Database_Update(virtual_files.db().c_str()), 1);
  const char* suffixes[] = {".ndx", ".dbf", ".id", ".new"};
  const char* modes[] = {"r+b", "rb", "w+b", "a+b", "r+b", "r+b"};
  std::mt19937 rng(3);
  for (int round = 0; round < 30; ++round) {
    const char* suffix = suffixes[rng() % 4];
    const char* mode = modes[rng() % 6];
    SCOPED_TRACE(std::string(suffix) + " " + mode);
    FILE* p = std::fopen((plain.db() + suffix).c_str(), mode);
    FILE* v = Open_Database_File((virtual_files.db() + suffix).c_str(), mode);
    ASSERT_EQ(p == nullptr, v == nullptr);
    if (p == nullptr) continue;
    for (int step = 0; step < 40; ++step) {
      long size = (std::fseek(p, 0, SEEK_END), std::ftell(p));
      ASSERT_EQ(std::fseek(v, 0, SEEK_END), 0);
      ASSERT_EQ(std::ftell(v), size);
      long offset = static_cast<long>(rng() % (size + 9000));
      std::size_t n = 1 + rng() % 6000;
      if (rng() % 2 == 0) {
        std::string bytes = random_bytes(rng, n);
        ASSERT_EQ(put(p, offset, bytes), put(v, offset, bytes));
      } else {
        ASSERT_EQ(get(p, offset, n), get(v, offset, n));
        ASSERT_EQ(std::ftell(p), std::ftell(v));
      }
    }
    std::fclose(p);
    std::fclose(v);
  }
  EXPECT_EQ(snapshot(virtual_files.path()), start) << "changed before the commit";
  ASSERT_EQ(Commit_Database_Update(), 1);
  EXPECT_EQ(snapshot(virtual_files.path()), snapshot(plain.path()));
}

TEST(Dbstream, AbortLeavesTheFolderAsItWas) {
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing database" : "new database");
    Folder folder;
    const Files start = existing ? some_database(2) : Files{};
    restore(folder.path(), start);
    ASSERT_EQ(Begin_Database_Update(folder.db().c_str()), 1);
    FILE* base = Open_Database_File((folder.db() + ".dbf").c_str(), existing ? "r+b" : "w+b");
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(put(base, 52, "changed"));
    FILE* next = Open_Database_File((folder.db() + ".ndx.tmp").c_str(), "wb");
    ASSERT_TRUE(put(next, 0, std::string(640, 'x')));
    std::fclose(next);
    ASSERT_EQ(
        Replace_Database_File((folder.db() + ".ndx.tmp").c_str(), (folder.db() + ".ndx").c_str()),
        1);
    ASSERT_TRUE(put(base, 0, "buffered"));  // still in the stream's buffer
    EXPECT_EQ(Abort_Database_Update(), 1);
    std::fclose(base);
    EXPECT_EQ(snapshot(folder.path()), start);
  }
}

TEST(Dbstream, OpeningFollowsFopen) {
  Folder folder;
  restore(folder.path(), {{"db.dbf", "abc"}});
  ASSERT_EQ(Begin_Database_Update(folder.db().c_str()), 1);
  struct Case {
    const char* suffix;
    const char* mode;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {".ndx", "rb", ENOENT}, {".ndx", "r+b", ENOENT}, {".dbf", "wxb", EEXIST},
      {".id", "w+b", 0},      {".id", "r+b", 0},  // made by the line before, in the update only
      {".dbf", "rb", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.mode);
    errno = 0;
    FILE* f = Open_Database_File((folder.db() + c.suffix).c_str(), c.mode);
    EXPECT_EQ(f == nullptr ? errno : 0, c.error);
    if (f != nullptr) std::fclose(f);
  }
  EXPECT_EQ(snapshot(folder.path()), (Files{{"db.dbf", "abc"}}));
  ASSERT_EQ(Commit_Database_Update(), 1);
  EXPECT_EQ(snapshot(folder.path()), (Files{{"db.dbf", "abc"}, {"db.id", ""}}));
  EXPECT_EQ(Commit_Database_Update(), -1);
  EXPECT_STREQ(ErrorString, "no database update in progress");
}

TEST(Dbstream, RecoveryPutsBackASoundJournalAndDropsACutShortOne) {
  // A run killed right after its journal was synced, but before the unlink that commits it,
  // had already changed the files; recovery puts them back and says so once.
  Folder folder;
  const Files start = some_database(4);
  restore(folder.path(), start);
  pid_t child = fork();
  if (child == 0) {
    faultinject_arm(0, "eio", nullptr, nullptr);
    int status = edit_run(folder.db());                // count this run's operations
    long unlink_of_journal = faultinject_count() - 1;  // the folder sync comes last
    restore(folder.path(), start);
    faultinject_arm(unlink_of_journal, "kill", "write,sync,rename,truncate,unlink", nullptr);
    status = edit_run(folder.db());
    _exit(status == 0 ? 100 : status);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  Files crashed = snapshot(folder.path());
  ASSERT_EQ(crashed.count("db.jnl"), 1u);
  EXPECT_NE(crashed["db.dbf"], start.at("db.dbf"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(Recover_Database(folder.db().c_str()), 1);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Recover_Database: " + folder.db() + " restored to its state before an interrupted run\n");
  EXPECT_EQ(snapshot(folder.path()), start);

  // Cut short: the same journal without its last byte means nothing was changed yet.
  Files cut = start;
  cut["db.jnl"] = crashed["db.jnl"].substr(0, crashed["db.jnl"].size() - 1);
  restore(folder.path(), cut);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Recover_Database(folder.db().c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Recover_Database: " + folder.db() +
                ".jnl: the journal of a run cut short before it changed any file; dropped\n");
  EXPECT_EQ(snapshot(folder.path()), start);
}

TEST(Dbstream, JournalsCutShortOrDamagedAreRefused) {
  journal::Writer writer;
  writer.BeginFile(".dbf", true, 1000);
  std::memset(writer.AddExtent(52, 104), 7, 104);
  std::memset(writer.AddExtent(900, 100), 8, 100);
  writer.BeginFile(".ndx.tmp", false, 0);
  const std::vector<unsigned char> image = writer.Finish();
  std::vector<journal::FileImage> images;
  ASSERT_TRUE(journal::Decode(image, &images));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].suffix, ".dbf");
  ASSERT_EQ(images[0].extents.size(), 2u);
  EXPECT_EQ(images[0].extents[1].offset, 900u);
  EXPECT_EQ(images[0].extents[1].bytes[99], 8);
  EXPECT_FALSE(images[1].existed);
  for (std::size_t n = 0; n < image.size(); ++n)
    EXPECT_FALSE(journal::Decode({image.data(), n}, &images)) << "cut to " << n << " bytes";
  for (std::size_t at = 0; at < image.size(); ++at) {
    std::vector<unsigned char> damaged = image;
    damaged[at] ^= 0x10;
    EXPECT_FALSE(journal::Decode(damaged, &images)) << "byte " << at << " flipped";
  }
  EXPECT_FALSE(journal::ValidSuffix("/../x"));
  EXPECT_FALSE(journal::ValidSuffix(".jnl"));
  EXPECT_FALSE(journal::ValidSuffix(""));
}

// Journals that recovery must not trust: each is kept aside as db.jnl.refused with a line
// naming it, recovery fails, and nothing else in the folder changes.
TEST(Dbstream, CraftedJournalsAreKeptAsideAndNothingIsTouched) {
  auto sound = [](auto fill) {
    journal::Writer w;
    fill(w);
    const std::vector<unsigned char>& bytes = w.Finish();
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string foreign_suffix = sound([](journal::Writer& w) {
    w.BeginFile(".vavo", false, 0);  // would remove db.vavo
  });
  const std::string other_file = sound([](journal::Writer& w) {
    w.BeginFile("_notes.txt", true, 0);  // would cut db_notes.txt to nothing
  });
  const std::string through_link = sound([](journal::Writer& w) {
    w.BeginFile(".dbf", true, 52);
    std::memset(w.AddExtent(0, 52), 'x', 52);
  });
  const std::string removes_temporary = sound([](journal::Writer& w) {
    w.BeginFile(".ndx.tmp", false, 0);  // would remove what db.ndx.tmp is
  });
  const std::string grows = sound([](journal::Writer& w) {
    w.BeginFile(".dbf", true, std::uint64_t{1} << 40);  // a 1 TiB context base
  });
  const std::string grows_more =
      sound([](journal::Writer& w) { w.BeginFile(".id", true, std::uint64_t{1} << 63); });
  const std::string twice = sound([](journal::Writer& w) {
    w.BeginFile(".id", true, 412);
    w.BeginFile(".id", true, 0);
  });
  std::mt19937 rng(11);
  const std::string junk = random_bytes(rng, 1 << 16);
  const std::string huge = "LABDBJN1" + std::string(3 << 20, '\1');
  struct Case {
    const char* name;
    std::string journal;  // bytes of db.jnl, or empty for a special file made by `make`
    void (*make)(const std::string& folder);
  };
  const Case cases[] = {
      {"foreign suffix", foreign_suffix, nullptr},
      {"another file beside the database", other_file, nullptr},
      {"database file that is a link", through_link,
       [](const std::string& folder) {
         std::rename((folder + "/db.dbf").c_str(), (folder + "/outside").c_str());
         symlink("outside", (folder + "/db.dbf").c_str());
       }},
      {"database file that is a FIFO", through_link,
       [](const std::string& folder) {
         std::remove((folder + "/db.dbf").c_str());
         mkfifo((folder + "/db.dbf").c_str(), 0644);
       }},
      {"index temporary that is a link", removes_temporary,
       [](const std::string& folder) {
         std::rename((folder + "/db.vavo").c_str(), (folder + "/outside").c_str());
         symlink("outside", (folder + "/db.ndx.tmp").c_str());
       }},
      {"original size of 2^40", grows, nullptr},
      {"original size of 2^63", grows_more, nullptr},
      {"file named twice", twice, nullptr},
      {"junk", junk, nullptr},
      {"larger than the database could need", huge, nullptr},
      {"journal that is a FIFO", "",
       [](const std::string& folder) { mkfifo((folder + "/db.jnl").c_str(), 0644); }},
      {"journal that is a link to a device", "",
       [](const std::string& folder) { symlink("/dev/zero", (folder + "/db.jnl").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    Files start = some_database(6);
    start["db.vavo"] = "labels";
    start["db_notes.txt"] = "notes";
    if (!c.journal.empty()) start["db.jnl"] = c.journal;
    restore(folder.path(), start);
    if (c.make != nullptr) c.make(folder.path());
    Files before = snapshot(folder.path());
    testing::internal::CaptureStderr();
    EXPECT_EQ(Recover_Database(folder.db().c_str()), -1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(ErrorString, "the database journal was refused");
    EXPECT_NE(said.find(folder.db() + ".jnl: "), std::string::npos) << said;
    EXPECT_NE(said.find("; kept as " + folder.db() + ".jnl.refused, nothing restored\n"),
              std::string::npos)
        << said;
    before["db.jnl.refused"] = before["db.jnl"];
    before.erase("db.jnl");
    EXPECT_EQ(snapshot(folder.path()), before);
  }
}

// The commit writes a file through the descriptor its original bytes were read from: a link
// planted under the file's name meanwhile is neither followed nor replaced.
TEST(Dbstream, TheCommitWritesThroughTheFileItJournaled) {
  Folder folder;
  restore(folder.path(), some_database(8));
  ASSERT_EQ(Begin_Database_Update(folder.db().c_str()), 1);
  const std::string base = folder.db() + ".dbf";
  FILE* f = Open_Database_File(base.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(put(f, 52, "changed"));
  ASSERT_EQ(std::fflush(f), 0);
  ASSERT_EQ(std::rename(base.c_str(), (folder.path() + "/moved").c_str()), 0);
  { std::ofstream(folder.path() + "/outside") << "outside"; }
  ASSERT_EQ(symlink("outside", base.c_str()), 0);
  ASSERT_EQ(Commit_Database_Update(), 1);
  std::fclose(f);
  Files left = snapshot(folder.path());
  EXPECT_EQ(left["outside"], "outside");
  EXPECT_EQ(left["db.dbf"], "link to outside");
  std::string expected = some_database(8)["db.dbf"];
  expected.replace(52, 7, "changed");
  EXPECT_EQ(left["moved"], expected);
}

// A file of the update whose fstat fails is not opened, and the failure keeps fstat's errno.
TEST(Dbstream, FailedFstatKeepsItsErrno) {
  Folder folder;
  restore(folder.path(), some_database(3));
  ASSERT_EQ(Begin_Database_Update(folder.db().c_str()), 1);
  const std::string base = folder.db() + ".dbf";
  faultinject_arm(1, "eio", "stat", nullptr);
  errno = 0;
  FILE* f = Open_Database_File(base.c_str(), "r+b");
  const int error = errno;
  const bool fired = faultinject_fired() != 0;
  faultinject_arm(0, nullptr, nullptr, nullptr);
  EXPECT_TRUE(fired);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(error, EIO);
  ASSERT_EQ(Abort_Database_Update(), 1);
  EXPECT_EQ(snapshot(folder.path()), some_database(3));
}

// The names and bytes of an update made before the allocations are failed, so that every
// allocation of the run is the layer's own.
struct AllocRun {
  std::string db, dbf, id, ndx, tmp;
  std::string record = std::string(52, 'r'), index = std::string(600, 'i');
  explicit AllocRun(const std::string& name)
      : db(name),
        dbf(name + ".dbf"),
        id(name + ".id"),
        ndx(name + ".ndx"),
        tmp(name + ".ndx.tmp") {}

  bool put(FILE* f, long offset, const std::string& bytes) const {
    return std::fseek(f, offset, SEEK_SET) == 0 &&
           std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  }
  // Records written and appended, one file-ID field changed, the index replaced; the files are
  // made when `existing` is false. 0 when committed.
  int run(bool existing) const {
    const char* mode = existing ? "r+b" : "w+b";
    if (Begin_Database_Update(db.c_str()) < 0) return 10;
    FILE* base = Open_Database_File(dbf.c_str(), mode);
    if (base == nullptr) return 11;
    for (long record : {3L, 150L, 299L, 300L, 301L})
      if (!put(base, record * 52, this->record)) return 12;
    FILE* ids = Open_Database_File(id.c_str(), mode);
    if (ids == nullptr) return 13;
    if (!put(ids, 404, this->record.substr(0, 4))) return 14;
    FILE* next = Open_Database_File(tmp.c_str(), "wb");
    if (next == nullptr) return 15;
    if (!put(next, 0, index) || std::fclose(next) != 0) return 16;
    if (Replace_Database_File(tmp.c_str(), ndx.c_str()) < 0) return 19;
    std::fclose(ids);
    if (Commit_Database_Update() < 0) return 21;
    std::fclose(base);
    return 0;
  }
};

// Fails the n-th allocation of a run for n = 1, 2, ... until one completes: no exception leaves
// the layer, a failed step says "Cannot allocate memory", and the folder is as before (or, for
// a failure after the commit point, as after).
TEST(Dbstream, FailedAllocationsFailTheRunAndChangeNothing) {
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "edit" : "create");
    Folder folder;
    const Files before = existing ? some_database(5) : Files{};
    restore(folder.path(), before);
    const AllocRun r(folder.db());
    ASSERT_EQ(r.run(existing), 0);
    const Files after = snapshot(folder.path());
    int n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 2000) << "the run never completed";
      SCOPED_TRACE("allocation " + std::to_string(n));
      restore(folder.path(), before);
      int result, error;
      bool failed;
      {
        FailNthAllocation guard(n, ENOMEM);
        errno = 0;
        ErrorString = nullptr;
        result = r.run(existing);
        error = errno;
        failed = alloc_failure::calls >= n;
      }
      if (Database_Update_In_Progress() != 0) Abort_Database_Update();
      std::fflush(nullptr);
      if (!failed) {
        EXPECT_EQ(result, 0);
        break;
      }
      if (result == 0) continue;  // the allocation that failed was not needed
      EXPECT_EQ(snapshot(folder.path()), before) << "step " << result;
      if (result == 10 || result == 19 || result == 21) {
        EXPECT_STREQ(ErrorString, "Cannot allocate memory") << "step " << result;
      } else if (result == 11 || result == 13 || result == 15) {
        EXPECT_EQ(error, ENOMEM) << "step " << result;
      }
    }
    EXPECT_GT(n, 10) << "too few allocations were failed";
  }
}

struct FaultCase {
  const char* run_name;
  int (*run)(const std::string&);
  bool existing;
  const char* action;
  bool named_temporary = false;  // as where the file system cannot make unnamed files
};

class DbstreamFaults : public testing::TestWithParam<FaultCase> {};

// Fails or kills the n-th operation for n = 1, 2, ... until a run completes untouched, and
// checks each time that the folder ends as it was before the run or as the complete run left it.
TEST_P(DbstreamFaults, EveryOperationFailingOrKilledLeavesBeforeOrAfter) {
  const FaultCase& c = GetParam();
  const bool kills = std::strncmp(c.action, "kill", 4) == 0 || std::strcmp(c.action, "torn") == 0;
  Folder folder;
  const Files before = c.existing ? some_database(5) : Files{};
  restore(folder.path(), before);
  ASSERT_EQ(c.run(folder.db()), 0);
  const Files after = snapshot(folder.path());
  ASSERT_NE(after, before);

  for (long n = 1;; ++n) {
    ASSERT_LT(n, 400) << "the run never completed";
    SCOPED_TRACE("operation " + std::to_string(n));
    restore(folder.path(), before);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      faultinject_arm(n, c.action, nullptr, nullptr);
      faultinject_refuse_unnamed_files(c.named_temporary);
      int result = c.run(folder.db());
      _exit(faultinject_fired() ? (result == 0 ? 1 : 2) : (result == 0 ? 0 : 3));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Files left = snapshot(folder.path());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      EXPECT_EQ(left, after);
      EXPECT_GE(n, 8) << "too few operations were tried";
      break;
    }
    if (kills) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
      bool had_journal = left.count("db.jnl") != 0;
      testing::internal::CaptureStderr();
      ASSERT_EQ(Recover_Database(folder.db().c_str()), 1) << ErrorString;
      testing::internal::GetCapturedStderr();
      left = snapshot(folder.path());
      // Where files cannot be made without a name, the index's temporary may stay behind a
      // kill between its staging and the journal.
      if (c.named_temporary || !unnamed_files(folder.path())) left.erase("db.ndx.tmp");
      if (had_journal || left != after) {
        EXPECT_EQ(left, before);
      }
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      // A failure is reported and leaves nothing changed, except a failed sync of the folder
      // after the journal is gone: the run had committed and says so.
      if (WEXITSTATUS(status) == 1)
        EXPECT_EQ(left, after);
      else
        EXPECT_EQ(left, before) << "exit " << WEXITSTATUS(status);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, DbstreamFaults,
                         testing::Values(FaultCase{"Edit", edit_run, true, "eio"},
                                         FaultCase{"Edit", edit_run, true, "enospc"},
                                         FaultCase{"Edit", edit_run, true, "kill"},
                                         FaultCase{"Edit", edit_run, true, "kill-after"},
                                         FaultCase{"Edit", edit_run, true, "torn"},
                                         FaultCase{"Create", create_run, false, "enospc"},
                                         FaultCase{"Create", create_run, false, "kill"},
                                         FaultCase{"Create", create_run, false, "kill-after"},
                                         FaultCase{"EditNamed", edit_run, true, "enospc", true},
                                         FaultCase{"EditNamed", edit_run, true, "kill", true},
                                         FaultCase{"EditNamed", edit_run, true, "torn", true}),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           std::string action = info.param.action;
                           for (char& ch : action)
                             if (ch == '-') ch = '_';
                           return std::string(info.param.run_name) + "_" + action;
                         });

}  // namespace
