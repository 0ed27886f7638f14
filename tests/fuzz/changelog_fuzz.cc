// Fuzzes labsync's merge (Lab_Sync: the change-log reading and validation, and the merge of every
// change log that validates) against a small database, and checks every invariant after a merge
// that succeeded.
//
// Input: the change log, then optionally a line "%%" and the body of the excerpt file (its
// segment lines; the harness puts a keyword header in front).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbcheck.h"
#include "dbstream.h"
#include "hostorder.h"
#include "lab_sync.h"

namespace {

constexpr std::string_view kSplit = "%%\n";
const char* const kUtterances[][6] = {{"a", "b", "a", "c", nullptr}, {"b", "c", "d", nullptr}};
const char* const kPhonemes[] = {"a", "b", "c", "d"};

struct Image {
  std::vector<ContextRecord> records;
  std::vector<FileIDRecord> fileids;
  std::vector<IndexEntry> index;
};

int phoneme_of(const char* name) {
  for (int k = 0; k < 4; ++k) {
    if (std::strcmp(kPhonemes[k], name) == 0) return k + 1;
  }
  return 0;
}

// Two utterances linked the way labload links them, 10 units per record.
Image make_image() {
  Image im;
  for (const char* name : kPhonemes) {
    IndexEntry e{};
    e.headorder = machineorder;
    std::snprintf(e.ph_name, sizeof e.ph_name, "%s", name);
    e.firstlink = e.lastlink = -1;
    im.index.push_back(e);
  }
  for (int i = 0; i < 16; ++i) {
    IndexEntry e{};
    e.headorder = machineorder;
    e.firstlink = e.lastlink = -1;
    im.index.push_back(e);
  }
  for (int u = 0; u < 2; ++u) {
    FileIDRecord f{};
    std::snprintf(f.filename, sizeof f.filename, "u%d.vavo", u);
    std::snprintf(f.directory, sizeof f.directory, ".");
    f.headorder = machineorder;
    f.start_point = static_cast<int>(im.records.size());
    im.fileids.push_back(f);
    int count = 0;
    while (kUtterances[u][count] != nullptr) ++count;
    for (int j = 0; j < count; ++j) {
      ContextRecord r{};
      const int n = static_cast<int>(im.records.size());
      const int k = phoneme_of(kUtterances[u][j]);
      r.headorder = machineorder;
      r.from_file_id = u + 1;
      r.ph_curr = static_cast<short>(k);
      r.startloc = 10 * j;
      r.endloc = 10 * j + 10;
      r.ph_prev = static_cast<short>(j > 0 ? phoneme_of(kUtterances[u][j - 1]) : 0);
      r.prev_start = j > 0 ? r.startloc - 10 : r.startloc;
      r.ph_next = static_cast<short>(j + 1 < count ? phoneme_of(kUtterances[u][j + 1]) : 0);
      r.next_end = j + 1 < count ? r.endloc + 10 : r.endloc;
      r.ph_prevlink = j > 0 ? n - 1 : -1;
      r.ph_nextlink = j + 1 < count ? n + 1 : -1;
      IndexEntry& e = im.index[k - 1];
      r.prevlink = e.lastlink;
      r.nextlink = -1;
      if (e.lastlink >= 0) im.records[e.lastlink].nextlink = n;
      if (e.firstlink < 0) e.firstlink = n;
      e.lastlink = n;
      im.records.push_back(r);
    }
  }
  return im;
}

// The database's files in a fresh folder, written once: every merge runs inside an update that
// is dropped afterwards, so the files never change.
struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/changelog_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path = pattern;
  }
  ~Folder() {
    for (const char* name : {"/db.ndx", "/db.dbf", "/db.id", "/log", "/vavo"})
      std::remove((path + name).c_str());
    rmdir(path.c_str());
  }
  std::string operator/(const char* name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const void* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, size, 1, f) != 1) || std::fclose(f) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Folder folder;
  static const Image image = [] {
    machineorder = static_cast<char>(HostOrder());
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    Image im = make_image();
    write_file(folder / "db.dbf", im.records.data(), im.records.size() * sizeof(ContextRecord));
    write_file(folder / "db.id", im.fileids.data(), im.fileids.size() * sizeof(FileIDRecord));
    return im;
  }();
  static const std::string dbname = folder / "db";

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view log_text = input, body;
  if (std::size_t at = input.find(kSplit); at != std::string_view::npos) {
    log_text = input.substr(0, at);
    body = input.substr(at + kSplit.size());
  }
  std::string vavo = "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n";
  vavo.append(body);
  write_file(folder / "vavo", vavo.data(), vavo.size());
  write_file(folder / "log", log_text.data(), log_text.size());

  // Opened the way labsync opens a database: inside an update, the index from memory.
  if (Begin_Database_Update(dbname.c_str()) != 1) std::abort();
  buffersize = static_cast<int>(image.index.size());
  PhonemeIndex = static_cast<IndexEntry*>(std::malloc(image.index.size() * sizeof(IndexEntry)));
  PreviousLink = static_cast<int*>(std::malloc(image.index.size() * sizeof(int)));
  std::memcpy(PhonemeIndex, image.index.data(), image.index.size() * sizeof(IndexEntry));
  for (int k = 0; k < buffersize; ++k) PreviousLink[k] = PhonemeIndex[k].lastlink;
  CREATE_DATABASE = 0;
  if (Open_Contextual_Base(&contextfile, (folder / "db.dbf").c_str()) != 1 ||
      Open_FileID_Base(&idfile, (folder / "db.id").c_str()) != 1)
    std::abort();
  CREATE_DATABASE = 1;

  if (Lab_Sync(contextfile, (folder / "vavo").c_str(), (folder / "log").c_str()) == 1) {
    // A merge that succeeded leaves a database that passes every check.
    DatabaseCheck check;
    if (Check_Database(contextfile, idfile, -1, nullptr, &check) != 1 || check.problems != 0)
      std::abort();
  }
  Close_Contextual_Base(&contextfile);
  Close_FileID_Base(&idfile);
  if (Database_Update_In_Progress() != 0 && Abort_Database_Update() != 1) std::abort();
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  PhonemeIndex = nullptr;
  PreviousLink = nullptr;
  return 0;
}
