// Fuzzes labsync's change-log reading and validation, and the merge of the excerpts of every
// change log that validates, against a small database held in memory files.
//
// Input: the change log, then optionally a line "%%" and the body of the excerpt file (its
// segment lines; the harness puts a keyword header in front).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hostorder.h"
#include "lab_sync.h"
#include "multidim.h"

namespace {

constexpr std::string_view kSplit = "%%\n";
const char* const kUtterances[][6] = {{"a", "b", "a", "c", nullptr}, {"b", "c", "d", nullptr}};
const char* const kPhonemes[] = {"a", "b", "c", "d"};

// A memory file reachable by path, rewritten for every input.
struct MemoryFile {
  int fd = -1;
  std::string path;
  explicit MemoryFile(const char* name) {
    fd = memfd_create(name, 0);
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  FILE* fill(const void* data, std::size_t size, const char* mode) const {
    if (ftruncate(fd, 0) != 0) return nullptr;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return nullptr;
    return std::fopen(path.c_str(), mode);
  }
};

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

// After a merge that succeeded, every utterance chain still ends within the base and links back,
// and every phoneme's chain runs from its index entry's firstlink, linked both ways and holding
// only records of that phoneme, to its lastlink, which PreviousLink agrees with.
void check_chains() {
  if (std::fseek(contextfile, 0, SEEK_END) != 0) std::abort();
  const long count = std::ftell(contextfile) / static_cast<long>(sizeof(ContextRecord));
  for (int u = 0; u < 2; ++u) {
    FileIDRecord f;
    if (Read_FileID_Record(idfile, &f, u) < 0) std::abort();
    int n = f.start_point, before = -1;
    long steps = 0;
    while (n >= 0) {
      ContextRecord r;
      if (++steps > count || Read_Context_Record(contextfile, &r, n) < 0) std::abort();
      if (r.ph_prevlink != before) std::abort();
      before = n;
      n = r.ph_nextlink;
    }
  }
  for (int k = 0; k < buffersize; ++k) {
    if (PreviousLink[k] != PhonemeIndex[k].lastlink) std::abort();
    int n = PhonemeIndex[k].firstlink, before = -1;
    long steps = 0;
    while (n >= 0) {
      ContextRecord r;
      if (++steps > count || Read_Context_Record(contextfile, &r, n) < 0) std::abort();
      if (r.ph_curr != k + 1 || r.prevlink != before) std::abort();
      before = n;
      n = r.nextlink;
    }
    if (before != PhonemeIndex[k].lastlink) std::abort();
  }
}

// The merge loop of a run whose change log validated.
int merge(FILE* log, Segment* tier) {
  for (Segment* separator = tier->sl_next; separator->sl_next != nullptr;) {
    int n;
    if (std::fscanf(log, "%d", &n) != 1) return -1;
    ContextRecord center;
    if (Read_Context_Record(contextfile, &center, n) < 0) return -1;
    Segment* next = separator->sl_next;
    while (std::strcmp(next->sl_label, "notting") != 0) next = next->sl_next;
    int start = pre ? center.ph_prevlink : n;
    if (center.ph_prevlink < 0 && center.ph_nextlink < 0) return -1;  // deleted meanwhile
    if (Change_Context_Segment(contextfile, start, separator->sl_next, next->sl_prev) < 0)
      return -1;
    separator = next;
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile log_file("log"), vavo_file("vavo"), base_file("dbf"), id_file("id");
  static bool once = [] {
    machineorder = static_cast<char>(HostOrder());
    CREATE_DATABASE = 1;
    return std::freopen("/dev/null", "w", stdout) != nullptr;
  }();
  (void)once;
  static const Image image = make_image();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view log_text = input, body;
  if (std::size_t at = input.find(kSplit); at != std::string_view::npos) {
    log_text = input.substr(0, at);
    body = input.substr(at + kSplit.size());
  }
  std::string vavo = "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n";
  vavo.append(body);

  Segment* tier = nullptr;
  float frame_length;
  FILE* vf = vavo_file.fill(vavo.data(), vavo.size(), "r");
  if (vf != nullptr) std::fclose(vf);
  if (ReadTier(vavo_file.path.c_str(), &tier, &frame_length) < 0) tier = nullptr;

  buffersize = static_cast<int>(image.index.size());
  PhonemeIndex = static_cast<IndexEntry*>(std::malloc(image.index.size() * sizeof(IndexEntry)));
  PreviousLink = static_cast<int*>(std::malloc(image.index.size() * sizeof(int)));
  std::memcpy(PhonemeIndex, image.index.data(), image.index.size() * sizeof(IndexEntry));
  for (int k = 0; k < buffersize; ++k) PreviousLink[k] = PhonemeIndex[k].lastlink;
  contextfile =
      base_file.fill(image.records.data(), image.records.size() * sizeof(ContextRecord), "r+b");
  idfile = id_file.fill(image.fileids.data(), image.fileids.size() * sizeof(FileIDRecord), "r+b");
  FILE* log = log_file.fill(log_text.data(), log_text.size(), "r");

  void** tables[3] = {Alloc2d(255, 20, 1), Alloc2d(255, 20, 1), Alloc2d(255, 10, 1)};
  int counts[3];
  if (tier != nullptr && log != nullptr && contextfile != nullptr && idfile != nullptr &&
      read_log_header(log, counts) == 1 &&
      Read_String_List(log, reinterpret_cast<char**>(tables[0]), counts[0]) >= 0 &&
      Read_String_List(log, reinterpret_cast<char**>(tables[1]), counts[1]) >= 0 &&
      Read_String_List(log, reinterpret_cast<char**>(tables[2]), counts[2]) >= 0 &&
      Validate_LogFile(log, tier) == 1 && merge(log, tier) == 1) {
    check_chains();
  }
  for (void** t : tables) Free2d(t);
  if (log != nullptr) std::fclose(log);
  if (contextfile != nullptr) std::fclose(contextfile);
  if (idfile != nullptr) std::fclose(idfile);
  contextfile = idfile = nullptr;
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  PhonemeIndex = nullptr;
  PreviousLink = nullptr;
  FreeTier(tier);
  return 0;
}
