// labsync: the command line, and the merge that carries an edited excerpt file into a phonetic
// context database (the change log is read in changelog.cc, records change in records.cc).
#include "lab_sync.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "c_boundary.hh"
#include "dbstream.h"
#include "errorstr.h"
#include "multidim.h"
#include "sync_common.hh"

char dbname[LABSYNC_NAME_BYTES];
char logfilename[LABSYNC_NAME_BYTES];
char vavofilename[LABSYNC_NAME_BYTES];
char contextfilename[LABSYNC_NAME_BYTES];
char indexfilename[LABSYNC_NAME_BYTES];
char fileidfilename[LABSYNC_NAME_BYTES];
int destroy;
int pre;
int post;
FILE* contextfile;
FILE* idfile;

namespace {

using namespace labsync;

constexpr const char kOptions[] = "f:l:dh";
constexpr int kCenterNameBytes = 20;  // row of the previous-context and center tables
constexpr int kPostNameBytes = 10;    // row of the following-context table

struct ReleaseTier {
  void operator()(Segment* t) const noexcept { FreeTier(t); }
};
struct ReleaseTable {
  void operator()(void** t) const noexcept { Free2d(t); }
};
using NameTable = std::unique_ptr<void*, ReleaseTable>;

// Makes one name table, or says why not as failure number of Lab_Sync.
NameTable make_table(int row_bytes, const char* fixed_text, int number) {
  errno = 0;
  NameTable table(Alloc2d(kMaxNames, row_bytes, 1));
  if (!table) {
    SetErrorString(fixed_text);
    fail_at("Lab_Sync", number);
  }
  return table;
}

char** rows(const NameTable& table) { return reinterpret_cast<char**>(table.get()); }

// Copies a name into a fixed buffer with an extension, or says that it does not fit.
void set_name(char* buffer, const char* name, const char* extension) {
  if (std::strlen(name) + std::strlen(extension) >= LABSYNC_NAME_BYTES) {
    std::fprintf(stderr, "labsync: file name too long (at most %d characters): %s%s\n",
                 LABSYNC_NAME_BYTES - 1, name, extension);
    std::exit(1);
  }
  // name may be the buffer's own text (dbname): the joined name is made apart, terminator
  // included, then copied in (it fits: checked above).
  char joined[LABSYNC_NAME_BYTES];
  const int length = std::snprintf(joined, sizeof joined, "%s%s", name, extension);
  std::memcpy(buffer, joined, static_cast<std::size_t>(length) + 1);
}

}  // namespace

void Usage(void) {
  std::fprintf(stderr, "Usage: labsync [options] {dbname}\n");
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "dbname: name of data base to search\n");
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "\t -f [log filename] Sets the input log file name   [dbname.log]\n");
  std::fprintf(stderr, "\t -l [vavo filename] Sets the vavo input file      [dbname.vavo]\n");
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "\t -h Help. This help message\n");
  std::exit(1);
}

void get_comline(int argc, char** argv) {
  opterr = 0;  // every bad option gets the usage text and nothing else
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'f':
        set_name(logfilename, optarg, ".log");
        break;
      case 'l':
        set_name(vavofilename, optarg, ".vavo");
        break;
      case 'd':
        destroy = 1;
        break;
      default:
        Usage();
    }
  }
  if (argc - optind != 1) Usage();
  set_name(dbname, argv[optind], "");
  if (logfilename[0] == '\0') set_name(logfilename, dbname, ".log");
  if (vavofilename[0] == '\0') set_name(vavofilename, dbname, ".vavo");
  set_name(contextfilename, dbname, ".dbf");
  set_name(indexfilename, dbname, ".ndx");
  set_name(fileidfilename, dbname, ".id");
}

int Change_Context_Segment(FILE* stream, int i0, Segment* first, Segment* last) {
  static const char kName[] = "Change_Context_Segment";
  int size = 1 + (pre != 0) + (post != 0);
  int hops = 0;
  for (const Segment* s = first; s != last && s != nullptr; s = s->sl_next) ++hops;
  // Records of the span that no segment has reached yet. Once none is left, every further
  // segment is new: it goes in front of the record after the span (or after the utterance's
  // last record), never onto a record outside the span.
  int unreached = size;
  int idx = i0;
  int previous = -1;
  for (Segment* s = first; s != nullptr; s = s->sl_next) {
    ContextRecord r;
    if (unreached > 0 && Read_Context_Record(stream, &r, idx) < 0) return fail_at(kName, 1);
    int k = Retrieve_Phoneme_Index(s->sl_label, &PhonemeIndex, &PreviousLink);
    if (!valid_phoneme(k)) return fail_at(kName, 2);
    if (unreached == 0) {
      idx = idx >= 0 ? Insert_Context_Record(stream, idx, s->sl_label, duration_of(s))
                     : Append_Context_Record(stream, previous, s->sl_label, duration_of(s));
      if (idx < 0) return fail_at(kName, 3);
      if (Read_Context_Record(stream, &r, idx) < 0) return fail_at(kName, 4);
      ++size;
    } else if (r.ph_curr != k) {
      if (hops >= size) {
        idx = Insert_Context_Record(stream, idx, s->sl_label, duration_of(s));
        if (idx < 0) return fail_at(kName, 3);
        if (Read_Context_Record(stream, &r, idx) < 0) return fail_at(kName, 4);
        ++size;
      } else if (hops < size - 1) {
        int follower = -1;
        if (delete_record(stream, idx, &follower) < 0) return fail_at(kName, 5);
        if (follower < 0) {
          ErrorString = "No record follows the deleted one";
          return fail_at(kName, 5);
        }
        idx = follower;
        if (Read_Context_Record(stream, &r, idx) < 0) return fail_at(kName, 6);
        --size;
        unreached -= 2;
      } else {
        --unreached;
      }
      r.ph_curr = static_cast<short>(k);
    } else {
      --unreached;
    }
    r.endloc = add_units(r.startloc, duration_of(s));
    if (s != last && s->sl_next != nullptr) {
      const Segment* t = s->sl_next;
      int next = Retrieve_Phoneme_Index(t->sl_label, &PhonemeIndex, &PreviousLink);
      if (!valid_phoneme(next)) return fail_at(kName, 7);
      r.ph_next = static_cast<short>(next);
      r.next_end = add_units(r.endloc, duration_of(t));
    } else if (r.ph_nextlink < 0) {
      r.next_end = r.endloc;  // the utterance's last record is its own following context
    }
    if (Edit_Context_Record(stream, r, idx) < 0) return fail_at(kName, 8);
    if (Export_Context_Changes(stream, idx) < 0) return fail_at(kName, 9);
    previous = idx;
    idx = r.ph_nextlink;
    if (s == last) break;
  }
  while (hops < size - 1) {
    int follower = -1;
    if (delete_record(stream, idx, &follower) < 0) return fail_at(kName, 10);
    --size;
    // The utterance's last record is gone: the one before it is the last now, and no record of
    // the span is left to delete (an earlier excerpt may already have deleted the rest).
    if (follower < 0) break;
    idx = follower;
    ContextRecord r;
    if (Read_Context_Record(stream, &r, idx) < 0) return fail_at(kName, 11);
    if (Export_Context_Changes(stream, idx) < 0) return fail_at(kName, 12);
  }
  return size - 1;
}

namespace {

// Merges every excerpt of the validated tier, its center records read from the log. Returns 1,
// or -1 after printing the failure lines.
int merge_excerpts(FILE* context, FILE* log, Segment* tier) {
  static const char kName[] = "Lab_Sync";
  for (Segment* separator = tier->sl_next; separator->sl_next != nullptr;) {
    int n = 0;
    if (next_number(log, &n) != Number::kRead) {
      ErrorString = "Could not parse log file";
      return fail_at(kName, 8);
    }
    ContextRecord center;
    if (Read_Context_Record(context, &center, n) < 0) return fail_at(kName, 8);
    // An earlier excerpt of this run may have deleted the record.
    if (!is_live(center, n)) {
      ErrorString = "Center record is no longer in the data base";
      return fail_at(kName, 8);
    }
    Segment* first = separator->sl_next;
    Segment* next = first;
    while (!is_separator(next)) next = next->sl_next;  // validated: a separator follows
    int start = pre ? center.ph_prevlink : n;
    if (Change_Context_Segment(context, start, first, next->sl_prev) < 0) return fail_at(kName, 9);
    separator = next;
  }
  return 1;
}

// Drops the update that main began, keeping the failure's text for main's line.
int abort_update() {
  const char* cause = ErrorString;
  if (Abort_Database_Update() < 0) std::fprintf(stderr, "Abort_Database_Update: %s\n", ErrorText());
  ErrorString = cause;
  return -1;
}

}  // namespace

namespace {

int lab_sync(FILE* context, const char* vavo_path, const char* log_path) {
  static const char kName[] = "Lab_Sync";
  NameTable prephon = make_table(kCenterNameBytes, "prehon --> Alloc2d failed", 1);
  if (!prephon) return -1;
  NameTable centerphon = make_table(kCenterNameBytes, "centerphon --> Alloc2d failed", 2);
  if (!centerphon) return -1;
  NameTable postphon = make_table(kPostNameBytes, "postphon -> Alloc2d failed", 3);
  if (!postphon) return -1;

  Segment* read_tier = nullptr;
  float frame_length = 0;
  if (ReadTier(vavo_path, &read_tier, &frame_length) < 0) {
    std::fprintf(stderr, "Lab_Sync -> 3: %s -- %s\n", vavo_path, ErrorText());
    return -1;
  }
  std::unique_ptr<Segment, ReleaseTier> tier(read_tier);

  errno = 0;
  speechkit::FileGuard log(std::fopen(log_path, "r"));
  if (!log) {
    SetErrorString("Could not open log file");
    return fail_at(kName, 4);
  }
  int counts[3];
  if (read_log_header(log.get(), counts) < 0) return fail_at(kName, 10);
  if (Read_String_List(log.get(), rows(prephon), counts[0]) < 0) return fail_at(kName, 5);
  if (Read_String_List(log.get(), rows(centerphon), counts[1]) < 0) return fail_at(kName, 6);
  if (Read_String_List(log.get(), rows(postphon), counts[2]) < 0) return fail_at(kName, 7);

  if (Validate_LogFile(log.get(), tier.get()) == 0) {
    std::printf("Mismatch between log file and vavo file\n");
    // A record that could not be read keeps its own text for main's line.
    if (ErrorString == nullptr) ErrorString = "Log file and vavo file do not match";
    return -1;
  }
  // Nothing has been changed so far; from here on a failure drops the update that main began
  // before it opened the database, so that the database stays as it was.
  const int merged = dbboundary::without_throwing(-2, "Lab_Sync -- out of memory", [&] {
    return merge_excerpts(context, log.get(), tier.get());
  });
  if (merged == -2) fail_at(kName, 9);
  if (merged < 0) return abort_update();
  return 1;
}

}  // namespace

int Lab_Sync(FILE* context, const char* vavo_path, const char* log_path) {
  // Running out of memory before the merge began leaves nothing to drop.
  const int result = dbboundary::without_throwing(
      -2, "Lab_Sync -- out of memory", [&] { return lab_sync(context, vavo_path, log_path); });
  if (result == -2) return fail_at("Lab_Sync", 11);
  return result;
}
