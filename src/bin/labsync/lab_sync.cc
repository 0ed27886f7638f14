// labsync: the command line, the change-log checks and the record operations that carry an
// edited excerpt file into a phonetic context database.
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

#include "dbstream.h"
#include "errorstr.h"
#include "multidim.h"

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

constexpr const char kOptions[] = "f:l:dh";
constexpr const char kSeparator[] = "notting";
constexpr int kMaxNames = 255;        // rows of each name table
constexpr int kCenterNameBytes = 20;  // row of the previous-context and center tables
constexpr int kPostNameBytes = 10;    // row of the following-context table
constexpr int kMaxPhoneme = 32767;    // phoneme numbers are 16-bit in records and the index
constexpr std::size_t kMaxNumberToken = 32;

const char* error_text() { return ErrorString != nullptr ? ErrorString : "unknown error"; }

// Prints the failure line "routine -> number: text" and gives the failure result.
int fail_at(const char* routine, int number) {
  std::fprintf(stderr, "%s -> %d: %s\n", routine, number, error_text());
  return -1;
}

// Times are 32-bit in the records; sums and differences wrap as they do in the file's own
// arithmetic instead of overflowing.
int add_units(int a, int b) {
  return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
int duration_of(const Segment* s) {
  return static_cast<int>(static_cast<std::uint32_t>(s->sl_end) -
                          static_cast<std::uint32_t>(s->sl_start));
}

bool is_separator(const Segment* s) {
  return s->sl_label != nullptr && std::strcmp(s->sl_label, kSeparator) == 0;
}

bool valid_phoneme(int k) { return k >= 1 && k <= kMaxPhoneme; }

// A stored phoneme number that names an entry of the in-memory index.
bool indexed_phoneme(int p) { return p >= 1 && p <= buffersize; }

// A record is live while it lies on an utterance chain. A detached record has all four links
// -1; so has the only record of an utterance that is also the only record of its phoneme, but
// that one is its phoneme's first record.
bool is_live(const ContextRecord& r, int n) {
  if (r.prevlink >= 0 || r.nextlink >= 0 || r.ph_prevlink >= 0 || r.ph_nextlink >= 0) return true;
  return indexed_phoneme(r.ph_curr) && PhonemeIndex[r.ph_curr - 1].firstlink == n;
}

// Reads the next white-space separated word of log. Returns false at the end of the log. A word
// longer than limit characters is read whole but only its first limit + 1 characters are kept,
// so that the caller sees it is too long.
bool next_word(FILE* log, std::string& word, std::size_t limit) {
  word.clear();
  int c;
  do {
    c = std::getc(log);
  } while (c != EOF && std::isspace(c));
  if (c == EOF) return false;
  for (; c != EOF && !std::isspace(c); c = std::getc(log)) {
    if (word.size() <= limit) word.push_back(static_cast<char>(c));
  }
  if (c != EOF) std::ungetc(c, log);
  return true;
}

enum class Number { kRead, kEnd, kNotInteger };

// Reads the next word of log as a decimal integer (optional sign, digits, within int).
Number next_number(FILE* log, int* value) {
  std::string word;
  if (!next_word(log, word, kMaxNumberToken)) return Number::kEnd;
  std::size_t digits = (word[0] == '+' || word[0] == '-') ? 1 : 0;
  if (word.size() > kMaxNumberToken || digits == word.size()) return Number::kNotInteger;
  for (std::size_t i = digits; i < word.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(word[i]))) return Number::kNotInteger;
  }
  errno = 0;
  long long v = std::strtoll(word.c_str(), nullptr, 10);
  if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return Number::kNotInteger;
  *value = static_cast<int>(v);
  return Number::kRead;
}

// The length of record r's context window under the pre and post flags; with neither set, the
// record's own length.
std::int64_t window_length(const ContextRecord& r) {
  std::int64_t start = pre ? r.prev_start : r.startloc;
  std::int64_t end = post ? r.next_end : r.endloc;
  return end - start;
}

// Moves the utterance entry point that names context record from to record to. The file-ID base
// is searched from its start (only when an utterance's first record changes). Returns 1 when
// moved, 0 when no file-ID record names from, -1 when the base cannot be read (ErrorString set)
// and -2 when the record cannot be written.
int move_entry_point(int from, int to) {
  const long count =
      idfile == nullptr ? (errno = 0, -1) : Count_Records(idfile, FILEID_RECORD_BYTES, nullptr);
  if (count < 0) {
    SetErrorString("Could not search ID File.");
    return -1;
  }
  for (long i = 0; i < count; ++i) {
    FileIDRecord f;
    if (Read_FileID_Record(idfile, &f, static_cast<int>(i)) < 0) return -1;
    if (f.start_point != from) continue;
    f.start_point = to;
    return Write_FileID_Record(idfile, f, static_cast<int>(i)) < 0 ? -2 : 1;
  }
  return 0;
}

// Joins record n, phoneme k, to the tail of its phoneme's chain: sets *prevlink and *nextlink of
// the record about to be written, links the old tail to it and moves the index entry's ends.
int join_phoneme_tail(FILE* stream, int n, int k, int* prevlink, int* nextlink) {
  *nextlink = -1;
  *prevlink = PreviousLink[k - 1];
  if (*prevlink >= 0 && Update_Context_Record(stream, *prevlink, n) < 0) return -1;
  PreviousLink[k - 1] = n;
  PhonemeIndex[k - 1].lastlink = n;
  if (PhonemeIndex[k - 1].firstlink == -1) PhonemeIndex[k - 1].firstlink = n;
  return 1;
}

// The number the next appended context record gets, or -1 with ErrorString set.
int record_count(FILE* stream) {
  const long count = Count_Records(stream, CONTEXT_RECORD_BYTES, nullptr);
  if (count < 0 || count > INT32_MAX) {
    SetErrorString("Could not seek in data base.");
    return -1;
  }
  return static_cast<int>(count);
}

// Appends x as record n after checking that nobody else grew the base meanwhile.
int append_record(FILE* stream, ContextRecord x, int n) {
  int now = record_count(stream);
  if (now < 0) return -1;
  if (now != n) std::printf("WARNING RECORD VIOLATION -- DATABASE CORRUPT\n");
  return Write_Context_Record(stream, x, n);
}

// Takes record i (read as r) out of its phoneme's chain: joins its neighbours in the chain, or
// moves the phoneme's tail (lastlink and PreviousLink) and head (firstlink) past it. The reads
// and writes of the neighbours are the failure points 2 to 5 of the calling routine.
int unlink_from_phoneme_chain(FILE* stream, int i, const ContextRecord& r, const char* routine) {
  const int p = r.ph_curr;
  if (r.prevlink >= 0) {
    ContextRecord before;
    if (Read_Context_Record(stream, &before, r.prevlink) < 0) return fail_at(routine, 2);
    before.nextlink = r.nextlink;
    if (Write_Context_Record(stream, before, r.prevlink) < 0) return fail_at(routine, 3);
  }
  if (r.nextlink >= 0) {
    ContextRecord after;
    if (Read_Context_Record(stream, &after, r.nextlink) < 0) return fail_at(routine, 4);
    after.prevlink = r.prevlink;
    if (Write_Context_Record(stream, after, r.nextlink) < 0) return fail_at(routine, 5);
  } else {
    PreviousLink[p - 1] = r.prevlink;
    PhonemeIndex[p - 1].lastlink = r.prevlink;
  }
  if (PhonemeIndex[p - 1].firstlink == i) PhonemeIndex[p - 1].firstlink = r.nextlink;
  return 1;
}

// Delete_Context_Record, telling apart "no record followed" (*follower -1, result 1) from a
// failure (result -1).
int delete_record(FILE* stream, int i, int* follower) {
  static const char kName[] = "Delete_Context_Record";
  ContextRecord r;
  if (Read_Context_Record(stream, &r, i) < 0) return fail_at(kName, 1);
  const int p = r.ph_curr;
  if (!indexed_phoneme(p)) {
    ErrorString = "Phoneme number outside the phoneme index";
    return fail_at(kName, 1);
  }
  if (unlink_from_phoneme_chain(stream, i, r, kName) < 0) return -1;

  if (r.ph_prevlink >= 0) {
    ContextRecord prev;
    if (Read_Context_Record(stream, &prev, r.ph_prevlink) < 0) return fail_at(kName, 6);
    prev.ph_nextlink = r.ph_nextlink;
    prev.ph_next = r.ph_next;
    // The last record of an utterance has its own end as following context.
    prev.next_end = r.ph_nextlink >= 0 ? r.next_end : prev.endloc;
    if (Write_Context_Record(stream, prev, r.ph_prevlink) < 0) return fail_at(kName, 7);
  }
  if (r.ph_nextlink >= 0) {
    ContextRecord next;
    if (Read_Context_Record(stream, &next, r.ph_nextlink) < 0) return fail_at(kName, 8);
    next.ph_prevlink = r.ph_prevlink;
    next.ph_prev = r.ph_prev;
    next.prev_start = r.prev_start;
    next.startloc = r.startloc;
    if (Write_Context_Record(stream, next, r.ph_nextlink) < 0) return fail_at(kName, 9);
  }
  *follower = r.ph_nextlink;
  const bool was_first = r.ph_prevlink < 0;
  r.from_file_id = r.prevlink = r.nextlink = r.ph_prevlink = r.ph_nextlink = -1;
  if (Write_Context_Record(stream, r, i) < 0) return fail_at(kName, 10);
  // The utterance is entered at its first record: hand the entry to the one that followed.
  if (was_first) {
    int moved = move_entry_point(i, *follower);
    if (moved == -1) return fail_at(kName, 11);
    if (moved == -2) return fail_at(kName, 12);
  }
  return 1;
}

struct CloseFile {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};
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
  const std::size_t length = std::strlen(name);
  std::memmove(buffer, name, length);  // name may be the buffer's own text (dbname)
  std::memcpy(buffer + length, extension, std::strlen(extension) + 1);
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

int read_log_header(FILE* log, int counts[3]) {
  int values[5];
  for (int& v : values) {
    if (next_number(log, &v) != Number::kRead) {
      ErrorString = "Could not parse log file header";
      return -1;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (values[i] < 0 || values[i] > kMaxNames) {
      ErrorString = "Log file name list count outside 0 to 255";
      return -1;
    }
    counts[i] = values[i];
  }
  pre = values[3];
  post = values[4];
  return 1;
}

int Read_String_List(FILE* log, char** table, int n) {
  if (n <= 0) return 0;
  // The rows of a table made by Alloc2d lie one after another in one block, all as wide as the
  // first: a word must fit that width with its terminating NUL.
  const std::size_t row_bytes = static_cast<std::size_t>(table[1] - table[0]);
  std::string word;
  for (int i = 0; i < n; ++i) {
    errno = 0;
    if (!next_word(log, word, row_bytes)) {
      SetErrorString("Could not parse log file");
      return -1;
    }
    if (word.size() >= row_bytes) {
      ErrorString = "Phoneme name in log file too long for its table";
      return -1;
    }
    std::memcpy(table[i], word.c_str(), word.size() + 1);
  }
  return n;
}

int Validate_LogFile(FILE* log, Segment* tier) {
  errno = 0;
  const long mark = std::ftell(log);
  int valid = 1;
  Segment* separator = tier != nullptr ? tier->sl_next : nullptr;
  if (separator == nullptr) {
    std::printf("Excerpt file holds no segments\n");
    valid = 0;
  }
  for (int excerpt = 1; separator != nullptr && separator->sl_next != nullptr; ++excerpt) {
    int n = 0;
    Number got = next_number(log, &n);
    if (got == Number::kEnd) {
      std::printf("file length mismacth\n");
      valid = 0;
      break;
    }
    ContextRecord r;
    bool have_record = false;
    if (got == Number::kNotInteger) {
      std::printf("Record number of excerpt %d is not a decimal integer\n", excerpt);
      valid = 0;
    } else {
      if (Read_Context_Record(contextfile, &r, n) < 0) {
        std::fprintf(stderr, "Validate_LogFile -> 1: %s\n", error_text());
        return 0;
      }
      have_record = true;
    }
    Segment* first = separator->sl_next;
    Segment* next = first;
    while (next != nullptr && !is_separator(next)) next = next->sl_next;
    if (next == nullptr) {
      std::printf("Segments after the last separator\n");
      valid = 0;
      break;
    }
    if (next == first) {
      std::printf("Excerpt %d holds no segments\n", excerpt);
      valid = 0;
    } else if (have_record) {
      const Segment* last = next->sl_prev;
      std::int64_t length = std::int64_t{last->sl_end} - first->sl_start;
      if (length != window_length(r)) valid = 0;
      if (!is_live(r, n)) {
        std::printf("Record %d is not in the data base\n", n);
        valid = 0;
      } else {
        if (pre && r.ph_prevlink < 0) {
          std::printf("Record %d has no previous record in its utterance\n", n);
          valid = 0;
        }
        if (post && r.ph_nextlink < 0) {
          std::printf("Record %d has no following record in its utterance\n", n);
          valid = 0;
        }
      }
    }
    separator = next;
  }
  int c;
  do {
    c = std::getc(log);
  } while (c != EOF && std::isspace(c));
  if (c != EOF) valid = 0;
  errno = 0;
  if (mark < 0 || std::fseek(log, mark, SEEK_SET) != 0) valid = 0;
  return valid;
}

int Insert_Context_Record(FILE* stream, int a, const char* name, int d) {
  static const char kName[] = "Insert_Context_Record";
  ContextRecord ra;
  if (Read_Context_Record(stream, &ra, a) < 0) return fail_at(kName, 1);
  int n = record_count(stream);
  if (n < 0) return fail_at(kName, 6);
  ContextRecord x{};
  x.from_file_id = ra.from_file_id;
  x.ph_nextlink = a;
  x.ph_next = ra.ph_curr;
  x.next_end = ra.endloc;
  int k = Retrieve_Phoneme_Index(name, &PhonemeIndex, &PreviousLink);
  if (!valid_phoneme(k)) return fail_at(kName, 2);
  const bool was_first = ra.ph_prevlink < 0;
  if (!was_first) {
    ContextRecord b;
    if (Read_Context_Record(stream, &b, ra.ph_prevlink) < 0) return fail_at(kName, 3);
    x.ph_prevlink = ra.ph_prevlink;
    x.ph_prev = b.ph_curr;
    x.prev_start = b.startloc;
    x.startloc = b.endloc;
    x.endloc = add_units(b.endloc, d);
    b.ph_next = static_cast<short>(k);
    b.next_end = x.endloc;
    b.ph_nextlink = n;
    if (Write_Context_Record(stream, b, ra.ph_prevlink) < 0) return fail_at(kName, 4);
  } else {
    // In front of the first record: the new record starts where that record started and takes
    // over its previous context.
    x.ph_prevlink = -1;
    x.ph_prev = ra.ph_prev;
    x.prev_start = ra.prev_start;
    x.startloc = ra.startloc;
    x.endloc = add_units(ra.startloc, d);
  }
  ra.ph_prev = static_cast<short>(k);
  ra.prev_start = x.startloc;
  ra.startloc = x.endloc;
  ra.ph_prevlink = n;
  if (Write_Context_Record(stream, ra, a) < 0) return fail_at(kName, 5);
  if (join_phoneme_tail(stream, n, k, &x.prevlink, &x.nextlink) < 0) return fail_at(kName, 5);
  x.headorder = machineorder;
  x.ph_curr = static_cast<short>(k);
  if (append_record(stream, x, n) < 0) return fail_at(kName, 6);
  if (was_first) {
    int moved = move_entry_point(a, n);
    if (moved == -1) return fail_at(kName, 7);
    if (moved == -2) return fail_at(kName, 8);
  }
  return n;
}

int Append_Context_Record(FILE* stream, int p, const char* name, int d) {
  static const char kName[] = "Append_Context_Record";
  ContextRecord rp;
  if (Read_Context_Record(stream, &rp, p) < 0) return fail_at(kName, 1);
  if (rp.ph_nextlink >= 0) {
    ErrorString = "Record is not the last of its utterance";
    return fail_at(kName, 1);
  }
  int n = record_count(stream);
  if (n < 0) return fail_at(kName, 4);
  int k = Retrieve_Phoneme_Index(name, &PhonemeIndex, &PreviousLink);
  if (!valid_phoneme(k)) return fail_at(kName, 2);
  ContextRecord x{};
  x.from_file_id = rp.from_file_id;
  x.ph_prevlink = p;
  x.ph_prev = rp.ph_curr;
  x.prev_start = rp.startloc;
  x.startloc = rp.endloc;
  x.endloc = add_units(rp.endloc, d);
  // The new last record has no following segment: its own end stands for one.
  x.ph_nextlink = -1;
  x.ph_next = 0;
  x.next_end = x.endloc;
  rp.ph_next = static_cast<short>(k);
  rp.next_end = x.endloc;
  rp.ph_nextlink = n;
  if (Write_Context_Record(stream, rp, p) < 0) return fail_at(kName, 3);
  if (join_phoneme_tail(stream, n, k, &x.prevlink, &x.nextlink) < 0) return fail_at(kName, 3);
  x.headorder = machineorder;
  x.ph_curr = static_cast<short>(k);
  if (append_record(stream, x, n) < 0) return fail_at(kName, 4);
  return n;
}

int Delete_Context_Record(FILE* stream, int i) {
  int follower = -1;
  if (delete_record(stream, i, &follower) < 0) return -1;
  return follower;
}

int Edit_Context_Record(FILE* stream, ContextRecord v, int i) {
  static const char kName[] = "Edit_Context_Record";
  ContextRecord s;
  if (Read_Context_Record(stream, &s, i) < 0) return fail_at(kName, 1);
  const int k = v.ph_curr;
  if (s.ph_curr != k) {
    const int p = s.ph_curr;
    if (!indexed_phoneme(p) || !indexed_phoneme(k)) {
      ErrorString = "Phoneme number outside the phoneme index";
      return fail_at(kName, 1);
    }
    if (unlink_from_phoneme_chain(stream, i, s, kName) < 0) return -1;
    if (join_phoneme_tail(stream, i, k, &s.prevlink, &s.nextlink) < 0) return fail_at(kName, 6);
  }
  s.ph_curr = static_cast<short>(k);
  s.startloc = v.startloc;
  s.endloc = v.endloc;
  s.ph_prev = v.ph_prev;
  s.prev_start = v.prev_start;
  s.ph_next = v.ph_next;
  s.next_end = v.next_end;
  if (Write_Context_Record(stream, s, i) < 0) return fail_at(kName, 7);
  return 1;
}

int Export_Context_Changes(FILE* stream, int i) {
  static const char kName[] = "Export_Context_Changes";
  ContextRecord r;
  if (Read_Context_Record(stream, &r, i) < 0) return fail_at(kName, 1);
  if (r.ph_nextlink >= 0) {
    ContextRecord next;
    if (Read_Context_Record(stream, &next, r.ph_nextlink) < 0) return fail_at(kName, 2);
    if (next.prev_start != r.startloc || next.ph_prev != r.ph_curr || next.startloc != r.endloc) {
      next.prev_start = r.startloc;
      next.ph_prev = r.ph_curr;
      next.startloc = r.endloc;
      if (Write_Context_Record(stream, next, r.ph_nextlink) < 0) return fail_at(kName, 3);
    }
  }
  if (r.ph_prevlink >= 0) {
    ContextRecord prev;
    if (Read_Context_Record(stream, &prev, r.ph_prevlink) < 0) return fail_at(kName, 4);
    if (prev.next_end != r.endloc || prev.ph_next != r.ph_curr) {
      prev.next_end = r.endloc;
      prev.ph_next = r.ph_curr;
      if (Write_Context_Record(stream, prev, r.ph_prevlink) < 0) return fail_at(kName, 5);
    }
  }
  return 1;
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

int Lab_Sync(FILE* context, const char* vavo_path, const char* log_path) {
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
    std::fprintf(stderr, "Lab_Sync -> 3: %s -- %s\n", vavo_path, error_text());
    return -1;
  }
  std::unique_ptr<Segment, ReleaseTier> tier(read_tier);

  errno = 0;
  std::unique_ptr<FILE, CloseFile> log(std::fopen(log_path, "r"));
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
  auto abort_update = [] {
    const char* cause = ErrorString;
    if (Abort_Database_Update() < 0)
      std::fprintf(stderr, "Abort_Database_Update: %s\n", error_text());
    ErrorString = cause;
    return -1;
  };

  for (Segment* separator = tier->sl_next; separator->sl_next != nullptr;) {
    int n = 0;
    if (next_number(log.get(), &n) != Number::kRead) {
      ErrorString = "Could not parse log file";
      fail_at(kName, 8);
      return abort_update();
    }
    ContextRecord center;
    if (Read_Context_Record(context, &center, n) < 0) {
      fail_at(kName, 8);
      return abort_update();
    }
    // An earlier excerpt of this run may have deleted the record.
    if (!is_live(center, n)) {
      ErrorString = "Center record is no longer in the data base";
      fail_at(kName, 8);
      return abort_update();
    }
    Segment* first = separator->sl_next;
    Segment* next = first;
    while (!is_separator(next)) next = next->sl_next;  // validated: a separator follows
    int start = pre ? center.ph_prevlink : n;
    if (Change_Context_Segment(context, start, first, next->sl_prev) < 0) {
      fail_at(kName, 9);
      return abort_update();
    }
    separator = next;
  }
  return 1;
}
