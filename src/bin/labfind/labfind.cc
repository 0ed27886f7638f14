// labfind: finds the context records of a phonetic context database by their label, the labels
// around them, their duration and their utterance; lists them, counts them, or writes them as
// the excerpt file and change log (db.vavo, db.log) that labsync merges back.
//
// How a query runs. Every context record already holds its neighbours' phonemes and times and
// lies on the chain of its phoneme, so no index beyond the database's own is needed:
// - a centre that names phonemes (a label or alternatives) walks those phonemes' chains from
//   the index, touching only their records;
// - a negated or empty centre scans the whole context base once, in file order;
// - -i takes its candidates from a segment list.
// The context base is read through a read-only mapping (record by record through the database
// layer when it cannot be mapped) and decoded by the layer, so the memory a query holds is the
// phoneme index, the utterance table and its hits (and for a chain walk two bytes a record, to
// tell a cycle). Both plans test each candidate with the same predicate and sort the hits by
// utterance (file-ID order), start time and record number, so they give the same output;
// LABFIND_PLAN=walk or LABFIND_PLAN=scan forces one (for the tests).
//
// Every walk is bounded: a chain that meets a record twice, a link outside the base or a phoneme
// number outside the index stops the run with the damage named as labcheck names it.
//
// -m N -s SEED draws N hits with selection sampling (Knuth's algorithm S over the sorted list)
// driven by splitmix64 seeded with SEED; each draw below a bound b takes 64-bit outputs until one
// is at least 2^64 mod b and reduces it mod b. The sample is the same on every host and C library.
#include <fcntl.h>
#include <fnmatch.h>
#include <getopt.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dbnames.h"
#include "dbstream.h"
#include "errorstr.h"
#include "hostorder.h"
#include "phonebase.h"
#include "plumbing.hh"

namespace {

constexpr const char* kOptions = "l:r:d:u:ncm:s:i:xBAwh";
constexpr long kContextRecordBytes = 52;
constexpr long kFileIDRecordBytes = 412;
constexpr int kScanBlock = 1024;      // records decoded at a time by the scan
constexpr int kSeparatorLength = 10;  // each "notting" segment; labsync does not use it
constexpr const char* kSeparator = "notting";
constexpr std::size_t kPrevNameMax = 19;  // what the change log's name tables hold
constexpr std::size_t kCentreNameMax = 19;
constexpr std::size_t kNextNameMax = 9;
constexpr std::size_t kNamesPerList = 255;
constexpr std::size_t kSyncPathMax = 199;  // labsync's file-name buffers
constexpr int kStatusHit = 0;
constexpr int kStatusError = 1;
constexpr int kStatusNoHit = 2;

constexpr char kUsage[] =
    "usage: labfind [-l LEFT] [-r RIGHT] [-d MIN:MAX] [-u PATTERN] [-n | -c] [-m N [-s SEED]]\n"
    "               [-i LIST] [-x [-B] [-A] [-w]] dbname [CENTER]\n"
    "  Finds the context records of the database dbname (dbname.ndx, .dbf, .id) whose label\n"
    "  matches CENTER (any label when it is left out) and lists them on standard output:\n"
    "  record, utterance, label, start, end, prev, next, one tab-separated line per hit.\n"
    "  A label set is a label, alternatives a|b|c, a negation !a or !(a|b), or * for any.\n"
    "  -l LEFT     the records before the hit match LEFT, one label set per record, in time\n"
    "              order (-l \"s t\": s, t, hit)\n"
    "  -r RIGHT    the records after the hit match RIGHT (-r \"s t\": hit, s, t)\n"
    "  -d MIN:MAX  duration from MIN to MAX (both included, either may be empty)\n"
    "  -u PATTERN  only utterances whose stored path matches the shell pattern PATTERN\n"
    "  -n          print only the number of hits\n"
    "  -c          print count, prev, label, next per context, most frequent first\n"
    "  -m N        keep the first N hits; with -s SEED a random sample of N\n"
    "  -i LIST     take the candidates from the first column of a segment list (- for\n"
    "              standard input)\n"
    "  -x          also write the hits as dbname.vavo and dbname.log for labsync; -B adds\n"
    "              each hit's previous record, -A its next; -w replaces an existing pair\n"
    "  -h, --help  this text;  --version  the toolkit's version\n"
    "  Exit status: 0 with a hit, 2 without one, 1 on an error.\n";

char dbname[DB_NAME_BYTES];
char contextfilename[DB_NAME_BYTES];
char indexfilename[DB_NAME_BYTES];
char fileidfilename[DB_NAME_BYTES];
FILE* contextfile;
FILE* idfile;

// A failure that ends the run with status 1; the text is printed after "labfind: ".
struct Failure {
  std::string text;
};

// Damage found in the database: printed after "labfind: dbname: ".
struct Damage {
  std::string text;
};

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

// A name or path for a message or a listing: control characters as \ooo, so that no stored text
// can break a line or a column.
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\%03o", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// ---------------------------------------------------------------------------------------------
// The database, opened read-only for the run.

[[noreturn]] void unreadable(const char* step) {
  throw Failure{format("%s: %s", step, speechkit::ErrorText())};
}

struct Utterance {
  std::string path;  // the stored label-file path (filename field)
  int start = -1;    // start_point
  bool wanted = true;
};

// A read-only mapping of the first `bytes` bytes of a database file; empty when the file
// cannot be mapped, and the records are then read through the stream.
class Mapping {
 public:
  Mapping() = default;
  Mapping(FILE* stream, std::size_t bytes) {
    if (bytes == 0) return;
    void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fileno(stream), 0);
    if (map == MAP_FAILED) return;
    madvise(map, bytes, MADV_WILLNEED);
    data_ = static_cast<const unsigned char*>(map);
    bytes_ = bytes;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(Mapping&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~Mapping() {
    if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), bytes_);
  }
  const unsigned char* data() const { return data_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// The number of whole records of record_bytes in the file behind stream.
int records_in(FILE* stream, const char* path, long record_bytes) {
  const long records = Count_Records(stream, record_bytes, nullptr);
  if (records < 0) throw Failure{format("%s: %s", path, std::strerror(errno != 0 ? errno : EIO))};
  if (records >= INT_MAX) throw Failure{format("%s: more records than a link can name", path)};
  return static_cast<int>(records);
}

class Database {
 public:
  void open();
  int count() const { return count_; }
  bool inside(int n) const { return n >= 0 && n < count_; }
  int phonemes() const { return static_cast<int>(names_.size()); }
  const std::string& name(int p) const { return names_[p - 1]; }
  const std::string& shown_name(int p) const { return shown_names_[p - 1]; }
  bool known(int p) const { return p >= 1 && p <= phonemes(); }
  int firstlink(int p) const { return PhonemeIndex[p - 1].firstlink; }
  const std::vector<Utterance>& utterances() const { return utterances_; }
  std::vector<Utterance>& utterances() { return utterances_; }

  // Record n, which the caller has checked to lie inside the base.
  ContextRecord get(int n) const {
    ContextRecord r;
    if (base_.data() != nullptr) {
      Decode_Context_Record(base_.data() + static_cast<std::size_t>(n) * kContextRecordBytes, &r);
    } else if (Read_Context_Record(contextfile, &r, n) != 1) {
      throw Failure{format("%s: %s", contextfilename, ErrorString)};
    }
    return r;
  }

  // Records first to first + count - 1, which lie inside the base.
  void get_block(int first, int count, ContextRecord* records) const {
    if (base_.data() == nullptr) {
      for (int i = 0; i < count; ++i) records[i] = get(first + i);
      return;
    }
    Decode_Context_Records(base_.data() + static_cast<std::size_t>(first) * kContextRecordBytes,
                           count, records);
  }

  // The record that link field `what` of record `from` names; damage when it lies outside.
  ContextRecord follow(int from, const char* what, int link) const {
    if (!inside(link))
      throw Damage{format("record %d: %s %d outside the context base", from, what, link)};
    return get(link);
  }

  // The utterance (from 0) that live record n with record r belongs to.
  int utterance_of(int n, const ContextRecord& r) const;

  // The phoneme name of a record's phoneme field, or damage when the number is not in the index.
  const std::string& checked_name(int n, const char* what, int p) const {
    if (!known(p)) throw Damage{format("record %d: %s %d outside the phoneme index", n, what, p)};
    return name(p);
  }

 private:
  void read_index();
  void map_base();
  void read_utterances();

  int count_ = 0;
  Mapping base_;
  std::vector<std::string> names_;
  std::vector<std::string> shown_names_;  // for listings
  std::vector<Utterance> utterances_;
  // from_file_id -> utterance; kShared for a file ID that several utterances carry.
  static constexpr int kShared = -2;
  std::vector<int> dense_ids_;
  std::unordered_map<int, int> sparse_ids_;
  void index_starts() const;
  mutable std::unordered_map<int, int> by_start_;  // start_point -> utterance
};

void Database::open() {
  if (Lock_Database_For_Reading(dbname) != 1) unreadable("Lock_Database_For_Reading");
  if (Read_Index_File(indexfilename, &PhonemeIndex, &PreviousLink) != 1)
    unreadable("Read_Index_File");
  if (Open_Contextual_Base(&contextfile, contextfilename) != 1) unreadable("Open_Contextual_Base");
  if (Open_FileID_Base(&idfile, fileidfilename) != 1) unreadable("Open_FileID_Base");
  read_index();
  map_base();
  read_utterances();
}

void Database::read_index() {
  for (int k = 0; k < buffersize; ++k) {
    const IndexEntry& e = PhonemeIndex[k];
    if (e.ph_name[0] == '\0') break;
    names_.emplace_back(e.ph_name, strnlen(e.ph_name, sizeof e.ph_name));
    shown_names_.push_back(shown(names_.back()));
  }
}

void Database::map_base() {
  count_ = records_in(contextfile, contextfilename, kContextRecordBytes);
  for (int p = 1; p <= phonemes(); ++p) {
    const int first = firstlink(p);
    if (first != -1 && !inside(first))
      throw Damage{format("phoneme %d (%s): firstlink %d outside the context base", p,
                          shown(name(p)).c_str(), first)};
  }
  base_ = Mapping(contextfile, static_cast<std::size_t>(count_) * kContextRecordBytes);
}

void Database::read_utterances() {
  const int count = records_in(idfile, fileidfilename, kFileIDRecordBytes);
  const Mapping ids_file(idfile, static_cast<std::size_t>(count) * kFileIDRecordBytes);
  utterances_.resize(static_cast<std::size_t>(count));
  for (int u = 0; u < count; ++u) {
    FileIDRecord f;
    if (ids_file.data() != nullptr) {
      Decode_FileID_Record(ids_file.data() + static_cast<std::size_t>(u) * kFileIDRecordBytes, &f);
    } else if (Read_FileID_Record(idfile, &f, u) != 1) {
      unreadable("Read_FileID_Record");
    }
    utterances_[u].path.assign(f.filename, strnlen(f.filename, sizeof f.filename));
    utterances_[u].start = f.start_point;
  }
  int largest = 0;
  std::vector<int> ids(utterances_.size(), -1);
  for (std::size_t u = 0; u < utterances_.size(); ++u) {
    const int start = utterances_[u].start;
    if (start == -1) continue;
    if (!inside(start))
      throw Damage{format("utterance %d: start_point %d outside the context base",
                          static_cast<int>(u) + 1, start)};
    const ContextRecord r = get(start);
    if (r.from_file_id == -1)
      throw Damage{format("record %d: deleted (from_file_id -1) but on the chain of utterance %d",
                          start, static_cast<int>(u) + 1)};
    ids[u] = r.from_file_id;
    largest = std::max(largest, r.from_file_id);
  }
  // File IDs are the utterances' positions in databases that labload makes: a table indexed by
  // the ID then; any other numbering goes through a hash table.
  const bool dense = std::all_of(ids.begin(), ids.end(), [](int id) { return id >= -1; }) &&
                     static_cast<std::size_t>(largest) <= 2 * utterances_.size() + 1024;
  if (dense) dense_ids_.assign(static_cast<std::size_t>(largest) + 1, -1);
  for (std::size_t u = 0; u < ids.size(); ++u) {
    if (ids[u] == -1) continue;
    int& slot = dense ? dense_ids_[ids[u]] : sparse_ids_.try_emplace(ids[u], -1).first->second;
    slot = slot == -1 ? static_cast<int>(u) : kShared;
  }
}

// Only needed when utterances share a file ID, so made on first use.
void Database::index_starts() const {
  if (!by_start_.empty()) return;
  for (std::size_t u = 0; u < utterances_.size(); ++u) {
    const int start = utterances_[u].start;
    if (start == -1) continue;
    if (!by_start_.try_emplace(start, static_cast<int>(u)).second)
      throw Damage{format("record %d: on the chains of utterances %d and %d", start,
                          by_start_[start] + 1, static_cast<int>(u) + 1)};
  }
}

int Database::utterance_of(int n, const ContextRecord& r) const {
  int u = -1;
  if (r.from_file_id >= 0 && static_cast<std::size_t>(r.from_file_id) < dense_ids_.size()) {
    u = dense_ids_[r.from_file_id];
  } else if (const auto it = sparse_ids_.find(r.from_file_id); it != sparse_ids_.end()) {
    u = it->second;
  }
  if (u >= 0) return u;
  if (u == -1)
    throw Damage{format("record %d: from_file_id %d names no utterance", n, r.from_file_id)};
  // Several utterances carry this file ID: go back to the first record of the utterance.
  int first = n;
  ContextRecord at = r;
  for (int steps = 0; at.ph_prevlink != -1; ++steps) {
    if (steps > count_)
      throw Damage{format("record %d: met twice going back through its utterance: a cycle", n)};
    const int before = at.ph_prevlink;
    at = follow(first, "ph_prevlink", before);
    first = before;
  }
  index_starts();
  const auto it = by_start_.find(first);
  if (it == by_start_.end())
    throw Damage{format("record %d: first of no utterance, but record %d follows it", first, n)};
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Label sets and the query.

// A set of phoneme numbers: a label, alternatives, a negation of either, or every phoneme.
struct LabelSet {
  bool negated = false;
  bool any = false;
  std::vector<std::string> labels;
  std::vector<char> member;  // by phoneme number, filled by resolve

  bool has(int p) const {
    return p >= 1 && static_cast<std::size_t>(p) < member.size() && member[p] != 0;
  }
};

bool label_char(char c) {
  return c != '|' && c != '(' && c != ')' && c != '!' && c != ' ' && c != '\t' && c != '\n';
}

// Reads one label set; nullopt when text is not one.
std::optional<LabelSet> parse_set(std::string_view text) {
  LabelSet set;
  if (text == "*") {
    set.any = true;
    return set;
  }
  if (!text.empty() && text[0] == '!') {
    set.negated = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && text[0] == '(') {
    if (text.size() < 2 || text.back() != ')') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  if (text == "*") {
    set.any = true;
    return set;
  }
  std::size_t at = 0;
  while (true) {
    std::size_t end = at;
    while (end < text.size() && label_char(text[end])) ++end;
    if (end == at) return std::nullopt;
    set.labels.emplace_back(text.substr(at, end - at));
    if (end == text.size()) break;
    if (text[end] != '|') return std::nullopt;
    at = end + 1;
  }
  return set;
}

// Splits a context argument at white space into one label set per record.
std::optional<std::vector<LabelSet>> parse_context(const char* text) {
  std::vector<LabelSet> sets;
  std::string_view rest(text);
  while (true) {
    const std::size_t begin = rest.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
    std::optional<LabelSet> set = parse_set(rest.substr(0, end));
    if (!set) return std::nullopt;
    sets.push_back(std::move(*set));
    rest.remove_prefix(end);
  }
  if (sets.empty()) return std::nullopt;
  return sets;
}

struct Options {
  std::optional<LabelSet> centre;
  std::vector<LabelSet> left, right;
  const char* left_text = nullptr;
  const char* right_text = nullptr;
  bool bounded_below = false, bounded_above = false;
  long long min_duration = 0, max_duration = 0;
  const char* utterance_pattern = nullptr;
  bool count_only = false;
  bool contexts = false;
  long long keep = -1;  // -m
  bool sampled = false;
  std::uint64_t seed = 0;
  const char* list = nullptr;
  bool excerpt = false, pre = false, post = false, replace = false;
};

Options options;

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "labfind: %s\n", text.c_str());
  std::fputs(kUsage, stderr);
  std::exit(kStatusError);
}

bool parse_integer(const char* text, long long* out) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

void parse_duration(const char* text) {
  const char* colon = std::strchr(text, ':');
  const std::string bad = std::string("-d ") + text + ": not a duration range MIN:MAX";
  if (colon == nullptr || std::strchr(colon + 1, ':') != nullptr) usage_error(bad);
  const std::string low(text, colon);
  const std::string high(colon + 1);
  if (!low.empty()) {
    if (!parse_integer(low.c_str(), &options.min_duration)) usage_error(bad);
    options.bounded_below = true;
  }
  if (!high.empty()) {
    if (!parse_integer(high.c_str(), &options.max_duration)) usage_error(bad);
    options.bounded_above = true;
  }
  if (options.bounded_below && options.bounded_above && options.min_duration > options.max_duration)
    usage_error(std::string("-d ") + text + ": MIN is greater than MAX");
}

void get_comline(int argc, char** argv) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, kOptions, kLong, nullptr)) != -1) {
    switch (c) {
      case 'l':
      case 'r': {
        auto sets = parse_context(optarg);
        if (!sets) usage_error(std::string("-") + char(c) + " " + optarg + ": not a label pattern");
        (c == 'l' ? options.left : options.right) = std::move(*sets);
        break;
      }
      case 'd':
        parse_duration(optarg);
        break;
      case 'u':
        options.utterance_pattern = optarg;
        break;
      case 'n':
        options.count_only = true;
        break;
      case 'c':
        options.contexts = true;
        break;
      case 'm':
        if (!parse_integer(optarg, &options.keep) || options.keep < 0)
          usage_error(std::string("-m ") + optarg + ": not a number of hits");
        break;
      case 's': {
        long long seed;
        if (!parse_integer(optarg, &seed) || seed < 0)
          usage_error(std::string("-s ") + optarg + ": not a seed (a number from 0)");
        options.sampled = true;
        options.seed = static_cast<std::uint64_t>(seed);
        break;
      }
      case 'i':
        options.list = optarg;
        break;
      case 'x':
        options.excerpt = true;
        break;
      case 'B':
        options.pre = true;
        break;
      case 'A':
        options.post = true;
        break;
      case 'w':
        options.replace = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      case 'V':
        std::printf("labfind (speechkit) %s\n", SPEECHKIT_VERSION);
        std::exit(0);
      default:
        if (optopt != 0 && std::strchr(kOptions, optopt) != nullptr)
          usage_error(std::string("-") + char(optopt) + " needs an argument");
        usage_error("unknown option " + std::string(argv[optind - 1]));
    }
  }
  if (options.count_only && options.contexts) usage_error("-n and -c exclude each other");
  if (options.sampled && options.keep < 0) usage_error("-s needs -m");
  if ((options.pre || options.post || options.replace) && !options.excerpt)
    usage_error("-B, -A and -w go with -x");
  const int operands = argc - optind;
  if (operands < 1 || operands > 2) usage_error("one database and at most one CENTER");
  const char* name = argv[optind];
  if (Make_Database_Names(name, dbname, contextfilename, indexfilename, fileidfilename) != 1)
    usage_error(std::string(name) + ": database name too long");
  if (options.excerpt && std::strlen(dbname) + std::strlen(".vavo") > kSyncPathMax)
    usage_error(std::string(name) + ": database name too long for labsync's excerpt file");
  if (operands == 2) {
    auto set = parse_set(argv[optind + 1]);
    if (!set) usage_error(std::string(argv[optind + 1]) + ": not a label pattern");
    options.centre = std::move(*set);
  }
}

// Turns a set's labels into phoneme numbers; a label that is not in the index is named on
// standard error, so that a typo does not pass for an empty result.
void resolve(const Database& db, LabelSet* set) {
  set->member.assign(static_cast<std::size_t>(db.phonemes()) + 1, 0);
  std::unordered_map<std::string_view, int> numbers;
  for (int p = 1; p <= db.phonemes(); ++p) numbers.try_emplace(db.name(p), p);
  std::vector<char> named(set->member.size(), 0);
  if (set->any) std::fill(named.begin() + 1, named.end(), 1);
  for (const std::string& label : set->labels) {
    const auto it = numbers.find(label);
    if (it == numbers.end()) {
      std::fprintf(stderr, "labfind: %s: no label %s in the phoneme index\n", dbname,
                   shown(label).c_str());
      continue;
    }
    named[it->second] = 1;
  }
  for (int p = 1; p <= db.phonemes(); ++p) set->member[p] = named[p] != set->negated ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Hits.

struct Hit {
  int record;
  int utterance;
  int start;
  int end;
  short label;
  short prev;  // 0 at the utterance's first record
  short next;  // 0 at its last record
};

class Query {
 public:
  explicit Query(const Database& db) : db_(db) {}

  // The hit that live record n (with record r) makes, if it matches every selection.
  std::optional<Hit> test(int n, const ContextRecord& r) const;

 private:
  bool context_matches(int n, const ContextRecord& r) const;
  const Database& db_;
};

bool Query::context_matches(int n, const ContextRecord& r) const {
  // The nearest neighbour comes from the record's own fields; farther ones from the records
  // that its utterance links lead to (read into `farther`, so the record itself is not copied).
  ContextRecord farther;
  int at = n;
  const ContextRecord* cur = &r;
  for (std::size_t i = options.left.size(); i-- > 0;) {
    if (cur->ph_prevlink == -1) return false;
    db_.checked_name(at, "ph_prev", cur->ph_prev);
    if (!options.left[i].has(cur->ph_prev)) return false;
    if (i > 0) {
      const int before = cur->ph_prevlink;
      farther = db_.follow(at, "ph_prevlink", before);
      cur = &farther;
      at = before;
    }
  }
  at = n;
  cur = &r;
  for (std::size_t i = 0; i < options.right.size(); ++i) {
    if (cur->ph_nextlink == -1) return false;
    db_.checked_name(at, "ph_next", cur->ph_next);
    if (!options.right[i].has(cur->ph_next)) return false;
    if (i + 1 < options.right.size()) {
      const int after = cur->ph_nextlink;
      farther = db_.follow(at, "ph_nextlink", after);
      cur = &farther;
      at = after;
    }
  }
  return true;
}

std::optional<Hit> Query::test(int n, const ContextRecord& r) const {
  db_.checked_name(n, "ph_curr", r.ph_curr);
  if (options.centre && !options.centre->has(r.ph_curr)) return std::nullopt;
  const long long duration = static_cast<long long>(r.endloc) - r.startloc;
  if (options.bounded_below && duration < options.min_duration) return std::nullopt;
  if (options.bounded_above && duration > options.max_duration) return std::nullopt;
  const int u = db_.utterance_of(n, r);
  if (!db_.utterances()[u].wanted) return std::nullopt;
  if (!context_matches(n, r)) return std::nullopt;
  Hit h;
  h.record = n;
  h.utterance = u;
  h.start = r.startloc;
  h.end = r.endloc;
  h.label = r.ph_curr;
  h.prev = r.ph_prevlink == -1 ? 0 : r.ph_prev;
  h.next = r.ph_nextlink == -1 ? 0 : r.ph_next;
  if (h.prev != 0) db_.checked_name(n, "ph_prev", h.prev);
  if (h.next != 0) db_.checked_name(n, "ph_next", h.next);
  return h;
}

bool hit_before(const Hit& a, const Hit& b) {
  return std::tie(a.utterance, a.start, a.record) < std::tie(b.utterance, b.start, b.record);
}

// Walks the chain of every phoneme of the centre set. A record met twice (on one chain or on
// two), a record of another phoneme on the chain or one of no utterance is damage.
std::vector<Hit> walk(const Database& db, const Query& query, const LabelSet& centre) {
  std::vector<Hit> hits;
  std::vector<std::int16_t> owner(static_cast<std::size_t>(db.count()), 0);
  for (int p = 1; p <= db.phonemes(); ++p) {
    if (!centre.has(p)) continue;
    const std::string name = shown(db.name(p));
    for (int n = db.firstlink(p); n != -1;) {
      if (owner[n] == p)
        throw Damage{format("record %d: met twice on the chain of phoneme %d (%s): a cycle", n, p,
                            name.c_str())};
      if (owner[n] != 0)
        throw Damage{format("record %d: on the chains of phonemes %d and %d", n, owner[n], p)};
      owner[n] = static_cast<std::int16_t>(p);
      const ContextRecord r = db.get(n);
      if (r.ph_curr != p)
        throw Damage{format("record %d: ph_curr %d on the chain of phoneme %d (%s)", n, r.ph_curr,
                            p, name.c_str())};
      if (r.from_file_id == -1)
        throw Damage{format("record %d: on the chain of phoneme %d but in no utterance", n, p)};
      if (std::optional<Hit> h = query.test(n, r)) hits.push_back(*h);
      if (r.nextlink != -1 && !db.inside(r.nextlink))
        throw Damage{format("record %d: nextlink %d outside the context base", n, r.nextlink)};
      n = r.nextlink;
    }
  }
  return hits;
}

// Reads every record in file order; a record of no utterance (from_file_id -1) is a deleted one.
std::vector<Hit> scan(const Database& db, const Query& query) {
  std::vector<Hit> hits;
  std::vector<ContextRecord> block(kScanBlock);
  const LabelSet* centre = options.centre ? &*options.centre : nullptr;
  for (int first = 0; first < db.count(); first += kScanBlock) {
    const int count = std::min(kScanBlock, db.count() - first);
    db.get_block(first, count, block.data());
    for (int i = 0; i < count; ++i) {
      const ContextRecord& r = block[i];
      // Deleted records, and records whose phoneme the centre leaves out (when the number is in
      // the index; test names the damage otherwise), fall here without the full test.
      if (r.from_file_id == -1 ||
          (centre != nullptr && db.known(r.ph_curr) && !centre->has(r.ph_curr)))
        continue;
      if (std::optional<Hit> h = query.test(first + i, r)) hits.push_back(*h);
    }
  }
  return hits;
}

// The candidates of a segment list: the first column of every line but the header and the
// lines that start with '#'; each must be a live record.
std::vector<Hit> from_list(const Database& db, const Query& query, const char* path) {
  FILE* in = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "r");
  if (in == nullptr) throw Failure{format("%s: %s", path, std::strerror(errno))};
  const std::string shown_path = std::strcmp(path, "-") == 0 ? "standard input" : shown(path);
  std::vector<Hit> hits;
  std::unordered_set<int> seen;
  std::string line;
  long number = 0;
  bool failed = false;
  std::string problem;
  for (int ch = 0; ch != EOF;) {
    line.clear();
    while ((ch = std::fgetc(in)) != EOF && ch != '\n') line += static_cast<char>(ch);
    if (ch == EOF && line.empty()) break;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::string first = line.substr(0, line.find_first_of("\t "));
    if (first == "record") continue;
    long long n;
    if (!parse_integer(first.c_str(), &n)) {
      problem = format("%s:%ld: not a record number: %s", shown_path.c_str(), number,
                       shown(first).c_str());
      failed = true;
      break;
    }
    ContextRecord r;
    if (n < 0 || n >= db.count() || (r = db.get(static_cast<int>(n))).from_file_id == -1) {
      problem = format("%s:%ld: record %lld is not a live record of %s", shown_path.c_str(), number,
                       n, dbname);
      failed = true;
      break;
    }
    if (!seen.insert(static_cast<int>(n)).second) continue;
    if (std::optional<Hit> h = query.test(static_cast<int>(n), r)) hits.push_back(*h);
  }
  const bool read_error = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed) throw Failure{problem};
  if (read_error) throw Failure{shown_path + ": read error"};
  return hits;
}

// splitmix64: one 64-bit state, one output per step.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound), bound > 0, without the bias of a plain remainder.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    std::uint64_t r;
    do r = next();
    while (r < threshold);
    return r % bound;
  }

 private:
  std::uint64_t state_;
};

void keep_hits(std::vector<Hit>* hits) {
  if (options.keep < 0 || static_cast<std::size_t>(options.keep) >= hits->size()) return;
  const std::size_t wanted = static_cast<std::size_t>(options.keep);
  if (!options.sampled) {
    hits->resize(wanted);
    return;
  }
  SplitMix64 rng(options.seed);
  std::size_t need = wanted, kept = 0;
  const std::size_t total = hits->size();
  for (std::size_t i = 0; i < total && need > 0; ++i) {
    if (rng.below(total - i) < need) {
      (*hits)[kept++] = (*hits)[i];
      --need;
    }
  }
  hits->resize(kept);
}

// ---------------------------------------------------------------------------------------------
// Output.

class Out {
 public:
  Out() { buffer_.reserve(1 << 16); }
  void add(std::string_view s) {
    buffer_ += s;
    if (buffer_.size() >= (1 << 16)) flush();
  }
  void flush() {
    if (!buffer_.empty() &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size())
      failed_ = true;
    buffer_.clear();
  }
  bool finish() {
    flush();
    return std::fflush(stdout) == 0 && !failed_;
  }

 private:
  std::string buffer_;
  bool failed_ = false;
};

const std::string& neighbour(const Database& db, short p) {
  static const std::string edge = "-";
  return p == 0 ? edge : db.shown_name(p);
}

void add_number(long long v, Out* out) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, v);
  out->add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void print_list(const Database& db, const std::vector<Hit>& hits, Out* out) {
  out->add("record\tutterance\tlabel\tstart\tend\tprev\tnext\n");
  int last = -1;
  std::string path;
  for (const Hit& h : hits) {
    if (h.utterance != last) {
      path = shown(db.utterances()[h.utterance].path);
      last = h.utterance;
    }
    add_number(h.record, out);
    out->add("\t");
    out->add(path);
    out->add("\t");
    out->add(db.shown_name(h.label));
    out->add("\t");
    add_number(h.start, out);
    out->add("\t");
    add_number(h.end, out);
    out->add("\t");
    out->add(neighbour(db, h.prev));
    out->add("\t");
    out->add(neighbour(db, h.next));
    out->add("\n");
  }
}

void print_contexts(const Database& db, const std::vector<Hit>& hits, Out* out) {
  std::map<std::tuple<short, short, short>, long> counts;
  for (const Hit& h : hits) ++counts[{h.prev, h.label, h.next}];
  struct Row {
    long count;
    std::string prev, label, next;
  };
  std::vector<Row> rows;
  for (const auto& [key, count] : counts)
    rows.push_back({count, neighbour(db, std::get<0>(key)), db.shown_name(std::get<1>(key)),
                    neighbour(db, std::get<2>(key))});
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.count != b.count) return a.count > b.count;
    return std::tie(a.prev, a.label, a.next) < std::tie(b.prev, b.label, b.next);
  });
  for (const Row& r : rows)
    out->add(std::to_string(r.count) + "\t" + r.prev + "\t" + r.label + "\t" + r.next + "\n");
}

// ---------------------------------------------------------------------------------------------
// The excerpt file and change log.

// Why a hit stays out of the excerpt file, in the order the reasons are tested and reported.
enum LeftOut {
  kNoNeighbour,
  kOverlap,
  kNotContiguous,
  kNameMisfit,
  kPathMisfit,
  kTimeMisfit,
  kReasons
};

constexpr const char* kLeftOutText[kReasons] = {
    "lack the neighbour that -B or -A asks for",
    "overlap an earlier excerpt",
    "have a gap, an overlap or a reversed segment in their span",
    "have a label that does not fit the change log",
    "have an utterance path that the excerpt header cannot hold",
    "do not fit the excerpt file's time axis",
};

bool fits_log(const std::string& name, std::size_t limit, const std::vector<std::string>& list) {
  if (std::find(list.begin(), list.end(), name) != list.end()) return true;
  if (name.empty() || name.size() > limit || list.size() >= kNamesPerList) return false;
  return std::none_of(name.begin(), name.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

void add_name(const std::string& name, std::vector<std::string>* list) {
  if (std::find(list->begin(), list->end(), name) == list->end()) list->push_back(name);
}

struct Excerpts {
  std::string vavo;
  std::string log;
  std::size_t written = 0;
  std::size_t left_out[kReasons] = {};
};

Excerpts make_excerpts(const Database& db, const std::vector<Hit>& hits) {
  Excerpts x;
  std::vector<std::string> lists[3];
  std::unordered_set<int> taken;
  std::string segments = "0 10 notting\n";
  std::string spans;
  std::string centres;
  long long t = kSeparatorLength;
  for (const Hit& h : hits) {
    const ContextRecord centre = db.get(h.record);
    std::vector<std::pair<int, ContextRecord>> span;
    if (options.pre) {
      if (centre.ph_prevlink == -1) {
        ++x.left_out[kNoNeighbour];
        continue;
      }
      span.emplace_back(centre.ph_prevlink, db.follow(h.record, "ph_prevlink", centre.ph_prevlink));
    }
    span.emplace_back(h.record, centre);
    if (options.post) {
      if (centre.ph_nextlink == -1) {
        ++x.left_out[kNoNeighbour];
        continue;
      }
      span.emplace_back(centre.ph_nextlink, db.follow(h.record, "ph_nextlink", centre.ph_nextlink));
    }
    if (std::any_of(span.begin(), span.end(),
                    [&](const auto& s) { return taken.count(s.first); })) {
      ++x.left_out[kOverlap];
      continue;
    }
    bool contiguous = true;
    for (std::size_t i = 0; i < span.size(); ++i) {
      if (span[i].second.endloc < span[i].second.startloc) contiguous = false;
      if (i > 0 && span[i - 1].second.endloc != span[i].second.startloc) contiguous = false;
    }
    if (!contiguous) {
      ++x.left_out[kNotContiguous];
      continue;
    }
    const std::string* names[3] = {h.prev != 0 ? &db.name(h.prev) : nullptr, &db.name(h.label),
                                   h.next != 0 ? &db.name(h.next) : nullptr};
    const std::size_t limits[3] = {kPrevNameMax, kCentreNameMax, kNextNameMax};
    bool names_fit = true;
    for (int k = 0; k < 3; ++k)
      if (names[k] != nullptr && !fits_log(*names[k], limits[k], lists[k])) names_fit = false;
    for (const auto& s : span)
      if (!fits_log(db.checked_name(s.first, "ph_curr", s.second.ph_curr), SIZE_MAX, {}))
        names_fit = false;
    if (!names_fit) {
      ++x.left_out[kNameMisfit];
      continue;
    }
    const std::string& path = db.utterances()[h.utterance].path;
    // The header holds the path as the rest of a line that its reader trims: a control
    // character would end or break the line, and trailing blanks would be lost.
    if (path.empty() || has_control(path) || path.back() == ' ') {
      ++x.left_out[kPathMisfit];
      continue;
    }
    const long long shift = t - span.front().second.startloc;
    const long long last_end = span.back().second.endloc + shift;
    if (last_end + kSeparatorLength > INT_MAX) {
      ++x.left_out[kTimeMisfit];
      continue;
    }
    for (const auto& s : span) {
      taken.insert(s.first);
      segments += std::to_string(s.second.startloc + shift) + " " +
                  std::to_string(s.second.endloc + shift) + " " + db.name(s.second.ph_curr) + "\n";
    }
    segments += std::to_string(last_end) + " " + std::to_string(last_end + kSeparatorLength) + " " +
                kSeparator + "\n";
    t = last_end + kSeparatorLength;
    for (int k = 0; k < 3; ++k)
      if (names[k] != nullptr) add_name(*names[k], &lists[k]);
    spans += std::to_string(h.record) + " " + std::to_string(span.front().second.startloc) + " " +
             std::to_string(span.back().second.endloc) + " " + path + "\n";
    centres += std::to_string(h.record) + "\n";
    ++x.written;
  }
  x.vavo = "MillisecondsPerFrame: 1.000000\nExcerpts:\nBegin\n" + spans + "End\nEND OF HEADER\n" +
           segments;
  x.log = std::to_string(lists[0].size()) + "  " + std::to_string(lists[1].size()) + "  " +
          std::to_string(lists[2].size()) + "\n" + (options.pre ? "1" : "0") + "  " +
          (options.post ? "1" : "0") + "\n";
  for (const auto& list : lists) {
    if (list.empty()) continue;
    for (std::size_t i = 0; i < list.size(); ++i) x.log += (i > 0 ? " " : "") + list[i];
    x.log += "\n";
  }
  x.log += centres;
  return x;
}

// A new file beside final_path holding text, with the permissions of a new file (0666 less the
// creation mask); returns its name.
std::string write_temporary(const std::string& final_path, const std::string& text) {
  std::string name = final_path + ".XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) throw Failure{format("%s: %s", shown(final_path).c_str(), std::strerror(errno))};
  const mode_t mask = umask(022);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  for (std::size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      at += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    unlink(name.c_str());
    throw Failure{
        format("%s: %s", shown(final_path).c_str(), std::strerror(error != 0 ? error : EIO))};
  }
  return name;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string vavo_path() { return std::string(dbname) + ".vavo"; }
std::string log_path() { return std::string(dbname) + ".log"; }

// Without -w an existing pair is kept: it may hold edits that are not merged yet.
void refuse_existing_pair() {
  if (options.replace) return;
  for (const std::string& path : {vavo_path(), log_path()})
    if (exists(path))
      throw Failure{shown(path) + ": exists (it may hold edits not yet merged); -w replaces it"};
}

// Puts the two files in place. Without -w a file that appeared meanwhile is not replaced (link
// fails on an existing name), and a log put in place is taken back when the excerpt file then
// cannot follow.
void publish(const Excerpts& x) {
  const std::string vavo = vavo_path(), log = log_path();
  const std::string vavo_tmp = write_temporary(vavo, x.vavo);
  std::string log_tmp;
  try {
    log_tmp = write_temporary(log, x.log);
  } catch (...) {
    unlink(vavo_tmp.c_str());
    throw;
  }
  auto place = [&](const std::string& tmp, const std::string& final_path) {
    errno = 0;
    const bool ok = options.replace ? rename(tmp.c_str(), final_path.c_str()) == 0
                                    : link(tmp.c_str(), final_path.c_str()) == 0;
    const int error = errno;
    if (!options.replace || !ok) unlink(tmp.c_str());
    if (!ok) {
      if (error == EEXIST)
        throw Failure{shown(final_path) +
                      ": exists (it may hold edits not yet merged); -w replaces it"};
      throw Failure{format("%s: %s", shown(final_path).c_str(), std::strerror(error))};
    }
  };
  try {
    place(log_tmp, log);
  } catch (...) {
    unlink(vavo_tmp.c_str());
    throw;
  }
  try {
    place(vavo_tmp, vavo);
  } catch (...) {
    if (!options.replace) unlink(log.c_str());
    throw;
  }
}

// ---------------------------------------------------------------------------------------------

enum class Plan { kWalk, kScan, kList };

Plan choose_plan() {
  if (options.list != nullptr) return Plan::kList;
  if (const char* forced = std::getenv("LABFIND_PLAN")) {
    if (std::strcmp(forced, "walk") == 0) return Plan::kWalk;
    if (std::strcmp(forced, "scan") == 0) return Plan::kScan;
  }
  const bool narrow = options.centre && !options.centre->negated && !options.centre->any;
  return narrow ? Plan::kWalk : Plan::kScan;
}

void select_utterances(Database* db) {
  if (options.utterance_pattern == nullptr) return;
  for (Utterance& u : db->utterances()) {
    const int matched = fnmatch(options.utterance_pattern, u.path.c_str(), 0);
    if (matched != 0 && matched != FNM_NOMATCH)
      throw Failure{std::string("-u ") + shown(options.utterance_pattern) + ": not a pattern"};
    u.wanted = matched == 0;
  }
}

int run() {
  Database db;
  db.open();
  if (options.excerpt) refuse_existing_pair();
  if (options.centre) resolve(db, &*options.centre);
  for (LabelSet& s : options.left) resolve(db, &s);
  for (LabelSet& s : options.right) resolve(db, &s);
  select_utterances(&db);

  const Query query(db);
  std::vector<Hit> hits;
  switch (choose_plan()) {
    case Plan::kList:
      hits = from_list(db, query, options.list);
      break;
    case Plan::kWalk: {
      LabelSet every;
      every.any = true;
      resolve(db, &every);
      hits = walk(db, query, options.centre ? *options.centre : every);
      break;
    }
    case Plan::kScan:
      hits = scan(db, query);
      break;
  }
  if (!std::is_sorted(hits.begin(), hits.end(), hit_before))
    std::sort(hits.begin(), hits.end(), hit_before);
  keep_hits(&hits);
  if (hits.empty()) return kStatusNoHit;

  std::optional<Excerpts> excerpts;
  if (options.excerpt) {
    excerpts = make_excerpts(db, hits);
    for (int k = 0; k < kReasons; ++k)
      if (excerpts->left_out[k] != 0)
        std::fprintf(stderr, "labfind: %zu hit%s left out of %s: they %s\n", excerpts->left_out[k],
                     excerpts->left_out[k] == 1 ? "" : "s", shown(vavo_path()).c_str(),
                     kLeftOutText[k]);
    if (excerpts->written == 0)
      throw Failure{format("no hit fits an excerpt; %s and %s not written",
                           shown(vavo_path()).c_str(), shown(log_path()).c_str())};
  }

  if (excerpts) publish(*excerpts);
  Out out;
  if (options.count_only) {
    out.add(std::to_string(hits.size()) + "\n");
  } else if (options.contexts) {
    print_contexts(db, hits, &out);
  } else {
    print_list(db, hits, &out);
  }
  if (!out.finish()) throw Failure{"standard output: write error"};
  return kStatusHit;
}

}  // namespace

int main(int argc, char** argv) {
  get_comline(argc, argv);
  machineorder = static_cast<char>(HostOrder());
  int status = kStatusError;
  try {
    status = run();
  } catch (const Damage& d) {
    std::fprintf(stderr, "labfind: %s: %s\n", dbname, d.text.c_str());
  } catch (const Failure& f) {
    std::fprintf(stderr, "labfind: %s\n", f.text.c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "labfind: %s: out of memory\n", dbname);
  }
  if (contextfile != nullptr) Close_Contextual_Base(&contextfile);
  if (idfile != nullptr) Close_FileID_Base(&idfile);
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  return status;
}
