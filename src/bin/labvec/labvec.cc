// labvec: turns the utterances of a phonetic context database and their feature files (one row
// per frame, as melcep -d writes them) into labelled vectors in netscore's layout. Each frame
// takes the label of the record that covers its centre; frames in gaps between records are
// left out. A frame's vector is its row with the K rows on either side (edges repeat the first
// or last row).
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "dbnames.h"
#include "dbstream.h"
#include "errorstr.h"
#include "hostorder.h"
#include "phonebase.h"
#include "plumbing.hh"
#include "program_options.hh"
#include "seeded_random.hh"

// Make_Database_Names fills these four names while the options are parsed; open_database opens the
// two streams, and main closes them before any vector is written.
char dbname[DB_NAME_BYTES];
char contextfilename[DB_NAME_BYTES];
char indexfilename[DB_NAME_BYTES];
char fileidfilename[DB_NAME_BYTES];
FILE* contextfile;
FILE* idfile;

namespace {

constexpr const char* kOptions = "c:w:f:L:m:M:s:t:o:h";
constexpr double kWindowMs = 25.0;  // melcep's analysis window
constexpr double kStepMs = 10.0;    // and its frame step
// The message for -c in parse spells out this limit, so the two must change together.
constexpr int kMaxContext = 1000;
constexpr std::uint64_t kSeed = 1;
// Bytes of ph_name that read_spans copies for a label. The -L check keeps one of them for the
// terminator, hence its 22 characters.
constexpr int kNameBytes = 23;
// Text gathered before a write. The buffer can grow past this by one line, because its size is
// tested only after a whole line has been added.
constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;

// Filled by parse and only read afterwards. The char pointers point into argv, which lives as long
// as the program.
struct Options {
  int context = 0;
  double window = kWindowMs;
  double step = kStepMs;
  std::vector<std::string> listed;  // -L, in the order given; empty: every label
  const char* map_path = nullptr;
  long long per_class = 0;  // -M; 0: no limit
  std::uint64_t seed = kSeed;
  double test_fraction = 0;  // -t; 0: one output file
  std::string out;
  const char* db = nullptr;
  const char* feature_dir = nullptr;
};

Options opt;

void print_usage(FILE* to) {
  std::fprintf(
      to,
      "usage: labvec [-c K] [-w WINDOW_MS] [-f STEP_MS] [-L a,b,...] [-m MAPFILE] [-M N -s SEED]\n"
      "              [-t TEST_FRACTION] [-o OUT] dbname FEATURE_DIR\n"
      "\n"
      "Writes the frames of every utterance of the database as labelled vectors in netscore's\n"
      "layout. An utterance's features are FEATURE_DIR/<stem of its label file>.vec, one row\n"
      "per frame (melcep -d); row r's centre lies at r x STEP + WINDOW / 2 milliseconds and\n"
      "the frame takes the label of the record that covers it. Frames in gaps are left out.\n"
      "\n"
      "\t-c K          rows stacked on either side of a frame      [0]\n"
      "\t-w ms         analysis window of the features             [%g]\n"
      "\t-f ms         frame step of the features                  [%g]\n"
      "\t-L a,b,...    keep only these labels, classes in this order [every label]\n"
      "\t-m MAPFILE    class map, one label a line (line k: class k): read when it\n"
      "\t              exists, else written                        [classes by label order]\n"
      "\t-M N          at most N frames of each class in each output file [no limit]\n"
      "\t-s SEED       seed of the -M draw and the -t split        [%llu]\n"
      "\t-t fraction   utterances for OUT.test.vec, the rest in OUT.train.vec [one file OUT.vec]\n"
      "\t-o OUT        output name                                  [dbname]\n"
      "\t-h, --help    this help text; --version the version\n",
      kWindowMs, kStepMs, static_cast<unsigned long long>(kSeed));
}

[[noreturn]] void usage_error() {
  print_usage(stderr);
  std::exit(1);
}

[[noreturn]] void bad_value(char option, const char* what, const char* text) {
  std::fprintf(stderr, "labvec: -%c needs %s, not \"%s\"\n", option, what, text);
  std::exit(1);
}

// Ends the run through std::exit, which destroys no automatic objects. OutputFile therefore
// removes its temporary file itself before it calls this.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "labvec: %s: %s\n", where.c_str(), what.c_str());
  std::exit(1);
}

// For the database routines, which leave their reason in ErrorString; the name of the failed
// routine serves as the step.
[[noreturn]] void fail_step(const char* step) {
  std::fprintf(stderr, "labvec: %s: %s: %s\n", dbname, step,
               ErrorString != nullptr ? ErrorString : "failed");
  std::exit(1);
}

double positive_ms(char option, const char* text) {
  double v = 0;
  // Written as !(v > 0) rather than v <= 0, so that a value that compares false with everything
  // would be refused as well.
  if (!speechkit::ParseFinite(text, &v) || !(v > 0) || v > 1e9)
    bad_value(option, "a length in milliseconds above 0 and at most 1e9", text);
  return v;
}

long long whole(char option, const char* text, long long low, long long high, const char* what) {
  long long v = 0;
  if (!speechkit::ParseWhole(text, low, high, &v)) bad_value(option, what, text);
  return v;
}

void parse(int argc, char** argv) {
  // Comes before getopt because kOptions holds only the short options; --help and --version are
  // answered here.
  speechkit::AnswerHelpOrVersion(argc, argv, "labvec", print_usage);
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'c':
        opt.context =
            static_cast<int>(whole('c', optarg, 0, kMaxContext, "a row count from 0 to 1000"));
        break;
      case 'w':
        opt.window = positive_ms('w', optarg);
        break;
      case 'f':
        opt.step = positive_ms('f', optarg);
        break;
      case 'L': {
        // A second -L replaces the first list instead of adding to it.
        opt.listed.clear();
        std::string list(optarg);
        std::size_t start = 0;
        // Takes one item per turn, and the last one has no comma after it. "b,a,b" gives b, a: a
        // repeated label keeps its first place, so b is class 1 and a class 2. "a,,b" and "a,"
        // each contain an empty item and are refused.
        for (;;) {
          const std::size_t comma = list.find(',', start);
          std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
          if (item.empty() || item.size() >= kNameBytes)
            bad_value('L', "labels of 1 to 22 characters separated by commas", optarg);
          if (std::find(opt.listed.begin(), opt.listed.end(), item) == opt.listed.end())
            opt.listed.push_back(item);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        break;
      }
      case 'm':
        opt.map_path = optarg;
        break;
      case 'M':
        opt.per_class = whole('M', optarg, 1, INT64_MAX, "a frame count from 1");
        break;
      case 's': {
        unsigned long long v = 0;
        if (!speechkit::ParseUnsigned(optarg, &v)) bad_value('s', "a whole number from 0", optarg);
        opt.seed = v;
        break;
      }
      case 't': {
        double v = 0;
        if (!speechkit::ParseFinite(optarg, &v) || !(v > 0 && v < 1))
          bad_value('t', "a fraction above 0 and below 1", optarg);
        opt.test_fraction = v;
        break;
      }
      case 'o':
        opt.out = optarg;
        break;
      case 'h':
        print_usage(stdout);
        std::exit(0);
      default:
        usage_error();
    }
  }
  if (argc - optind != 2) usage_error();
  opt.db = argv[optind];
  opt.feature_dir = argv[optind + 1];
  if (opt.out.empty()) opt.out = opt.db;
  // Needs the database argument, and must run before open_database, which uses all four names.
  if (Make_Database_Names(opt.db, dbname, contextfilename, indexfilename, fileidfilename) != 1)
    usage_error();
}

// One labelled record of an utterance.
struct Span {
  // Milliseconds, the unit of the frame centres they are compared with. A span covers its start
  // but not its end.
  double start, end;
  int label;  // index into the label names
};

// Holds labels and classes but no features: write_vectors reads the rows again from the feature
// file, so memory grows with the number of frames and not with their dimension.
struct Utterance {
  std::string name;  // the stored label-file path
  std::string features;
  long rows = 0;
  int dimension = 0;
  std::vector<int> frame_label;  // per row: index into the label names, -1 in a gap
  std::vector<int> frame_class;  // per row: class from 1, 0 when left out
};

std::vector<std::string> label_names;   // every label met, in order of meeting
std::vector<std::string> map_to_write;  // a new class map, written once the vectors are
bool map_is_new = false;

// Numbers labels from 0 as they are met. The number offered to the map is the current size of
// label_names, so a new name gets the place it is then pushed to, and a known name gets its old
// number back: a, b, a give 0, 1, 0.
int label_index(const std::string& name) {
  static std::map<std::string, int> known;
  auto [it, fresh] = known.emplace(name, static_cast<int>(label_names.size()));
  if (fresh) label_names.push_back(name);
  return it->second;
}

std::string stem_of(const std::string& path) {
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  // Only the last suffix goes, and a name that merely begins with a dot stays whole: "lab/x.y.lab"
  // gives "x.y", ".lab" gives ".lab".
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

using File = speechkit::FileGuard;  // feature and map files are only read

// A feature file's head: the row count and dimension lines and the order byte. Leaves the
// stream at the first float and says whether the floats must be byte-reversed.
bool read_head(FILE* f, long* rows, int* dimension, bool* swap, std::string* why) {
  long n = -1, d = -1;
  if (std::fscanf(f, "%ld", &n) != 1 || std::fscanf(f, "%ld", &d) != 1 || n < 0 || d < 1 ||
      d > INT32_MAX) {
    *why = "not a feature file (no row count and dimension)";
    return false;
  }
  // Skips white space up to the order byte and not a byte further, since the bytes of the first
  // float may look like white space themselves. Only the lowest bit of the order byte is compared
  // with the host's.
  int c;
  while ((c = std::fgetc(f)) == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f') {
  }
  if (c == EOF) {
    *why = "the feature file ends before its order byte";
    return false;
  }
  *rows = n;
  *dimension = static_cast<int>(d);
  *swap = (c & 1) != (HostOrder() & 1);
  return true;
}

// Measures from the current position to the end and puts the stream back where it was. Gives -1
// when the stream cannot be positioned.
long remaining_bytes(FILE* f) {
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (end < 0 || std::fseek(f, here, SEEK_SET) != 0) return -1;
  return end - here;
}

// Walks utterance i's chain as labdump does, every link checked against the base.
std::vector<Span> read_spans(const FileIDRecord& id, long records, const std::string& name) {
  std::vector<Span> spans;
  // Counts steps to catch a chain that runs in a circle: a sound chain visits each record at most
  // once. With 3 records, the links 0, 1, 0, 1 fail at the fourth step.
  long walked = 0;
  for (int n = id.start_point; n >= 0;) {
    if (n >= records) fail(name, "link outside the context base");
    if (++walked > records) fail(name, "utterance chain longer than the context base");
    ContextRecord r;
    if (Read_Context_Record(contextfile, &r, n) != 1) fail_step("Read_Context_Record");
    // Phoneme numbers start at 1 and index entries at 0. The range has to be tested first, as the
    // name test already reads the entry.
    if (r.ph_curr < 1 || r.ph_curr > buffersize || PhonemeIndex[r.ph_curr - 1].ph_name[0] == '\0')
      fail(name, "phoneme number not in the phoneme index");
    // One byte longer than the copied field and terminated here, so a name that fills the whole
    // field still ends.
    char label[kNameBytes + 1];
    std::memcpy(label, PhonemeIndex[r.ph_curr - 1].ph_name, kNameBytes);
    label[kNameBytes] = '\0';
    spans.push_back(
        {static_cast<double>(r.startloc), static_cast<double>(r.endloc), label_index(label)});
    // A negative link ends the walk. An utterance whose start_point is negative yields no spans at
    // all.
    n = r.ph_nextlink;
  }
  return spans;
}

// Labels every row by the record that covers its centre (of several, the latest to start).
void label_frames(Utterance& u, std::vector<Span> spans, long* gaps) {
  // Stable, so that spans with equal starts stay in chain order. The search below runs backwards,
  // and so the later one in the chain wins.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<double> reach(spans.size());  // the latest end among spans 0 .. k
  for (std::size_t k = 0; k < spans.size(); ++k)
    reach[k] = std::max(spans[k].end, k > 0 ? reach[k - 1] : spans[k].end);
  // Every row starts as a gap; the loop below overwrites the rows that some span covers.
  u.frame_label.assign(static_cast<std::size_t>(u.rows), -1);
  std::size_t next = 0;  // spans before it start at or before the centre
  for (long r = 0; r < u.rows; ++r) {
    // With the default window of 25 and step of 10, row 0 is centred at 12.5 ms and row 3 at 42.5
    // ms. Centres only grow, which is why next never has to move back.
    const double centre = static_cast<double>(r) * opt.step + opt.window / 2;
    while (next < spans.size() && spans[next].start <= centre) ++next;
    // Goes back from the latest span that has started, and stops once no earlier span reaches
    // beyond the centre. For spans 0-100 and 20-30 and a centre of 42.5, the second has ended but
    // reach is still 100, so the search goes on and finds the first. Without reach, each row in a
    // gap would walk back through every earlier span.
    for (std::size_t k = next; k-- > 0 && reach[k] > centre;) {
      if (spans[k].end > centre) {
        u.frame_label[static_cast<std::size_t>(r)] = spans[k].label;
        break;
      }
    }
    if (u.frame_label[static_cast<std::size_t>(r)] < 0) ++*gaps;
  }
}

void open_database() {
  // Set before the first database call. The lock is then taken ahead of the index and both bases.
  machineorder = static_cast<char>(HostOrder());
  if (Lock_Database_For_Reading(dbname) != 1) fail_step("Lock_Database_For_Reading");
  if (Read_Index_File(indexfilename, &PhonemeIndex, &PreviousLink) != 1)
    fail_step("Read_Index_File");
  if (Open_Contextual_Base(&contextfile, contextfilename) != 1) fail_step("Open_Contextual_Base");
  if (Open_FileID_Base(&idfile, fileidfilename) != 1) fail_step("Open_FileID_Base");
}

// Every utterance with records, its frames labelled; the feature files' heads checked.
std::vector<Utterance> read_utterances(long* gaps) {
  // Cleared so that a failure which sets no errno is reported as EIO and not with a stale reason.
  // The other errno resets in this program serve the same end.
  errno = 0;
  const long records = Count_Records(contextfile, CONTEXT_RECORD_BYTES, nullptr);
  if (records < 0)
    fail(contextfilename, std::string("cannot read: ") + std::strerror(errno != 0 ? errno : EIO));
  std::vector<Utterance> utterances;
  int dimension = 0;
  std::string first_name;
  std::map<std::string, std::string> feature_owner;  // feature file -> its utterance
  for (int i = 0; i >= 0; ++i) {
    FileIDRecord id;
    if (Read_FileID_Record(idfile, &id, i) != 1) break;
    Utterance u;
    // The stored name may fill its field without a terminator, so the length is bounded by the
    // field.
    u.name.assign(id.filename, strnlen(id.filename, sizeof id.filename));
    std::vector<Span> spans = read_spans(id, records, u.name);
    // An utterance without records is passed over before its features are looked for, so it needs
    // no feature file.
    if (spans.empty()) continue;
    u.features = std::string(opt.feature_dir) + "/" + stem_of(u.name) + ".vec";
    // Two label files of one stem in different folders would read one feature file.
    if (auto [it, fresh] = feature_owner.emplace(u.features, u.name); !fresh)
      fail(u.features, "would be the features of both " + it->second + " and " + u.name);
    errno = 0;
    File f(std::fopen(u.features.c_str(), "rb"));
    if (!f)
      fail(u.features, std::string("cannot open: ") + std::strerror(errno != 0 ? errno : EIO));
    bool swap;
    std::string why;
    if (!read_head(f.get(), &u.rows, &u.dimension, &swap, &why)) fail(u.features, why);
    // The file must really hold the rows its head claims before arrays of that length are made.
    // Dividing the size avoids a product that could overflow: 100 rows of 13 floats need 5200
    // bytes, and 5199 bytes divide down to 99 rows, which fails.
    const long bytes = remaining_bytes(f.get());
    if (bytes < 0 ||
        static_cast<unsigned long long>(bytes) / 4 / static_cast<unsigned>(u.dimension) <
            static_cast<unsigned long long>(u.rows))
      fail(u.features, "the feature file ends before its " + std::to_string(u.rows) + " rows");
    // Zero means that no file has been accepted yet, as read_head refuses a dimension below 1. The
    // first file sets the dimension the others must have.
    if (dimension == 0) {
      dimension = u.dimension;
      first_name = u.features;
    } else if (u.dimension != dimension) {
      fail(u.features, std::to_string(u.dimension) + " features a row, but " + first_name +
                           " has " + std::to_string(dimension));
    }
    // The rows whose whole window ends by the last record's end must be there.
    double last_end = 0;
    // The largest end is searched for, since the chain's last record need not be the one that ends
    // last.
    for (const Span& s : spans) last_end = std::max(last_end, s.end);
    // Counted in double: a tiny step over long records needs more rows than a long holds.
    const double needed =
        last_end >= opt.window ? std::floor((last_end - opt.window) / opt.step) + 1 : 0;
    // Records up to 1000 ms with the default window and step need floor(975 / 10) + 1 = 98 rows:
    // row 97 spans 970 to 995 ms, while row 98 would end at 1005. More rows than needed are
    // accepted, and those no record covers count as gaps.
    if (static_cast<double>(u.rows) < needed) {
      char count[320];  // the widest double printed whole has 309 digits
      (void)std::snprintf(count, sizeof count, "%.0f", needed);  // fits, see above
      fail(u.name, std::to_string(u.rows) + " rows in " + u.features + ", but its records reach " +
                       std::to_string(static_cast<long long>(last_end)) + " ms, which takes " +
                       count + " rows");
    }
    // Gives the spans away, so it has to follow the length check, their last use here.
    label_frames(u, std::move(spans), gaps);
    utterances.push_back(std::move(u));
    if (std::feof(idfile)) break;
  }
  return utterances;
}

// Writes text to path through a temporary file beside it and a rename.
class OutputFile {
 public:
  // The temporary lies in the same folder as the output, so the rename in finish stays within one
  // file system and replaces an old file in a single step.
  explicit OutputFile(std::string path) : path_(std::move(path)), temporary_(path_ + ".XXXXXX") {
    errno = 0;
    // mkstemp writes the name it chose over the X's, so temporary_ holds the real name from here
    // on.
    const int fd = mkstemp(temporary_.data());
    if (fd < 0)
      fail(path_, std::string("cannot make a temporary file beside it: ") + std::strerror(errno));
    // The mask can only be read by setting it, so the second call puts it back. A mask of 022
    // gives the file mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    // mkstemp makes the file private; the output is as readable as any file the user makes.
    // Best effort: a file left private loses nothing.
    (void)fchmod(fd, 0666 & ~mask);
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
      close(fd);
      abandon(std::strerror(errno));
    }
    // The extra room takes the end of a line that crosses the flush limit, usually without a new
    // allocation.
    buffer_.reserve(kOutputBuffer + 4096);
  }
  // Acts only when finish was not reached, as when std::bad_alloc unwinds to main. The old file at
  // path_ is then untouched. After finish, file_ is null and nothing happens.
  ~OutputFile() {
    if (file_ != nullptr) {
      (void)std::fclose(file_);  // an abandoned temporary: it goes whatever the close says
      unlink(temporary_.c_str());
    }
  }
  std::string& text() { return buffer_; }
  void flush_if_full() {
    if (buffer_.size() >= kOutputBuffer) flush();
  }
  // Must be called for the output to appear at all. The data is forced to disk before the rename,
  // so that the final name does not come to stand for a file that is not yet fully written.
  void finish() {
    flush();
    errno = 0;
    bool ok = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
    // Kept before fclose, which may overwrite errno.
    const int saved = errno;
    // fclose stands first in the condition so that the stream is closed even after a failed flush.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) {
      unlink(temporary_.c_str());
      fail(path_, std::string("write failed: ") + std::strerror(saved != 0 ? saved : EIO));
    }
    errno = 0;
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
      const int e = errno;
      unlink(temporary_.c_str());
      fail(path_, std::string("cannot put the new file in place: ") + std::strerror(e));
    }
  }

 private:
  void flush() {
    errno = 0;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
      abandon(std::string("write failed: ") + std::strerror(errno != 0 ? errno : EIO));
    buffer_.clear();
  }
  // Closes and unlinks by hand because fail leaves through std::exit, where the destructor would
  // not run.
  [[noreturn]] void abandon(const std::string& why) {
    if (file_ != nullptr) (void)std::fclose(file_);  // the temporary goes unread
    file_ = nullptr;
    unlink(temporary_.c_str());
    fail(path_, why);
  }

  // path_ has to be declared before temporary_: members are initialised in this order, and the
  // constructor builds the second from the first.
  std::string path_, temporary_;
  FILE* file_ = nullptr;
  std::string buffer_;
};

bool file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The class of every label: from the map file when it exists, else from -L's order or the
// labels' byte order, then written to the map file when one is named.
std::vector<int> assign_classes(const std::vector<bool>& used) {
  // Class 0 means left out; real classes start at 1.
  std::vector<int> class_of(label_names.size(), 0);
  std::map<std::string, int> by_name;
  for (std::size_t k = 0; k < label_names.size(); ++k)
    by_name[label_names[k]] = static_cast<int>(k);
  auto wanted = [&](const std::string& name) {
    return opt.listed.empty() ||
           std::find(opt.listed.begin(), opt.listed.end(), name) != opt.listed.end();
  };
  // An existing map decides the numbers by itself, and -L then only filters. This keeps classes
  // equal between runs over different databases.
  if (opt.map_path != nullptr && file_exists(opt.map_path)) {
    errno = 0;
    File f(std::fopen(opt.map_path, "r"));
    if (!f)
      fail(opt.map_path, std::string("cannot open: ") + std::strerror(errno != 0 ? errno : EIO));
    std::map<std::string, int> mapped;
    // Room for 254 characters and the line end. A longer line arrives without its newline before
    // the end of the file and is refused; a last line that merely lacks a newline is accepted.
    char line[256];
    int number = 0;
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
      std::string name(line);
      if (!name.empty() && name.back() == '\n')
        name.pop_back();
      else if (!std::feof(f.get()))
        fail(opt.map_path, "line " + std::to_string(number + 1) + " is too long");
      ++number;
      // The line number is the class, so an empty line cannot be skipped, nor a label be given two
      // classes.
      if (name.empty() || !mapped.emplace(name, number).second)
        fail(opt.map_path, "line " + std::to_string(number) + ": an empty or repeated label");
    }
    if (std::ferror(f.get())) fail(opt.map_path, "read failed");
    for (const std::string& name : opt.listed)
      if (mapped.count(name) == 0)
        fail(opt.map_path, "no class for the listed label \"" + name + "\"");
    // Only labels that cover a frame and pass -L need a class. One that the map lacks stops the
    // run instead of getting a number the map does not know.
    for (std::size_t k = 0; k < label_names.size(); ++k) {
      if (!used[k] || !wanted(label_names[k])) continue;
      auto it = mapped.find(label_names[k]);
      if (it == mapped.end())
        fail(opt.map_path, "no class for the label \"" + label_names[k] +
                               "\" (-L keeps only the labels it lists)");
      class_of[k] = it->second;
    }
    return class_of;
  }
  std::vector<std::string> order;
  if (!opt.listed.empty()) {
    order = opt.listed;
  } else {
    for (std::size_t k = 0; k < label_names.size(); ++k)
      if (used[k]) order.push_back(label_names[k]);
    // Byte order, independent of the locale and of the order in which the labels were met.
    std::sort(order.begin(), order.end());
  }
  // The place in the order gives the class even for a listed label the database does not have.
  // With -L x,a and no x in the database, a is still class 2 and class 1 stays empty.
  for (std::size_t c = 0; c < order.size(); ++c) {
    auto it = by_name.find(order[c]);
    if (it != by_name.end())
      class_of[static_cast<std::size_t>(it->second)] = static_cast<int>(c) + 1;
  }
  // Only remembered here. main writes it after the vectors, so a run that fails earlier leaves no
  // map for the next run to pick up.
  if (opt.map_path != nullptr) {
    map_to_write = order;
    map_is_new = true;
  }
  return class_of;
}

// A frame chosen for an output file.
struct Pick {
  std::size_t utterance;
  long row;
};

// Keeps at most -M frames of each class, drawn uniformly; the kept ones stay in file order.
void limit_per_class(std::vector<Pick>& picks, const std::vector<Utterance>& utterances,
                     speechkit::SeededRandom& random) {
  // Returns without drawing, so the random sequence is unchanged when there is no limit.
  if (opt.per_class == 0) return;
  // An ordered map, so that the classes draw in a fixed order and one seed gives the same choice
  // each time.
  std::map<int, std::vector<std::size_t>> members;
  for (std::size_t k = 0; k < picks.size(); ++k)
    members[utterances[picks[k].utterance].frame_class[static_cast<std::size_t>(picks[k].row)]]
        .push_back(k);
  std::vector<bool> keep(picks.size(), true);
  for (auto& [cls, list] : members) {
    if (static_cast<long long>(list.size()) <= opt.per_class) continue;
    // A partial Fisher-Yates shuffle: the first N places hold a uniform draw.
    const std::size_t n = static_cast<std::size_t>(opt.per_class);
    // With 5 frames and a limit of 2, place 0 is swapped with one of places 0 to 4, then place 1
    // with one of 1 to 4; the frames left in places 2 to 4 are dropped. The test above ensures
    // that the list is longer than n.
    for (std::size_t k = 0; k < n; ++k) std::swap(list[k], list[k + random.Below(list.size() - k)]);
    for (std::size_t k = n; k < list.size(); ++k) keep[list[k]] = false;
  }
  // Rebuilt in the old order, because write_vectors relies on the picks of one utterance standing
  // together.
  std::vector<Pick> kept;
  for (std::size_t k = 0; k < picks.size(); ++k)
    if (keep[k]) kept.push_back(picks[k]);
  picks.swap(kept);
}

void append_float(std::string& text, float v) {
  char buffer[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same float,
  // whatever the locale. 32 bytes are more than any float needs in that form.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  text.append(buffer, result.ptr);
}

// An output that is one of the run's inputs would replace the user's features (or class map)
// with vectors; refuse before anything is written.
void refuse_input_as_output(const std::string& path, const std::vector<Utterance>& utterances) {
  for (const Utterance& u : utterances)
    if (speechkit::SameFile(path.c_str(), u.features.c_str()))
      fail(path, "is the feature file of " + u.name + "; name another output with -o");
  if (opt.map_path != nullptr && speechkit::SameFile(path.c_str(), opt.map_path))
    fail(path, "is the class map; name another output with -o");
}

// Writes the picks (in utterance order) as a vector file, each utterance's rows read once.
void write_vectors(const std::string& path, const std::vector<Pick>& picks,
                   const std::vector<Utterance>& utterances) {
  OutputFile out(path);
  // The count heads the file, so the picks must be final before this is called.
  out.text() += std::to_string(picks.size()) + "\n";
  std::vector<float> rows;
  std::size_t k = 0;
  while (k < picks.size()) {
    const Utterance& u = utterances[picks[k].utterance];
    errno = 0;
    File f(std::fopen(u.features.c_str(), "rb"));
    if (!f)
      fail(u.features, std::string("cannot open: ") + std::strerror(errno != 0 ? errno : EIO));
    long n;
    int d;
    bool swap;
    std::string why;
    if (!read_head(f.get(), &n, &d, &swap, &why)) fail(u.features, why);
    // The labels and classes were made for the head seen in read_utterances. Another row count
    // would no longer match frame_class, and another dimension would not match the other files.
    if (n != u.rows || d != u.dimension) fail(u.features, "changed while it was read");
    rows.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(d));
    if (std::fread(rows.data(), sizeof(float), rows.size(), f.get()) != rows.size())
      fail(u.features, "the feature file ends before its " + std::to_string(n) + " rows");
    // Every value of the file is checked, also in rows that were not picked. Rows are reported
    // from 1: with 13 features, value 27 lies in row 27 / 13 + 1 = 3.
    for (std::size_t x = 0; x < rows.size(); ++x) {
      if (swap) rows[x] = SWAPF(rows[x]);
      if (!std::isfinite(rows[x]))
        fail(u.features, "row " + std::to_string(x / static_cast<std::size_t>(d) + 1) +
                             ": a feature that is not a finite number");
    }
    const std::size_t here = picks[k].utterance;
    // Moves the outer loop's k on to the first pick of the next utterance, so each file is opened
    // once.
    for (; k < picks.size() && picks[k].utterance == here; ++k) {
      const long r = picks[k].row;
      std::string& text = out.text();
      text += std::to_string(u.frame_class[static_cast<std::size_t>(r)]);
      for (long q = r - opt.context; q <= r + opt.context; ++q) {
        // Rows beyond either end are replaced by the nearest real one: with -c 2, row 0 is written
        // as rows 0, 0, 0, 1, 2. A pick exists here, so n is at least 1.
        const long held = std::min(std::max(q, 0L), n - 1);
        const float* row =
            rows.data() + static_cast<std::size_t>(held) * static_cast<std::size_t>(d);
        for (int j = 0; j < d; ++j) {
          text += ' ';
          append_float(text, row[j]);
        }
      }
      text += '\n';
      out.flush_if_full();
    }
  }
  out.finish();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    parse(argc, argv);
    open_database();
    long gaps = 0;
    std::vector<Utterance> utterances = read_utterances(&gaps);
    // From here on only the feature files are needed; label names and times were copied out of the
    // database.
    Close_Contextual_Base(&contextfile);
    Close_FileID_Base(&idfile);

    // Marks labels that cover at least one frame. A record too short to hold a centre gives its
    // label no class of its own in the default order.
    std::vector<bool> used(label_names.size(), false);
    for (const Utterance& u : utterances)
      for (int l : u.frame_label)
        if (l >= 0) used[static_cast<std::size_t>(l)] = true;
    const std::vector<int> class_of = assign_classes(used);
    long unlisted = 0;
    for (Utterance& u : utterances) {
      u.frame_class.assign(u.frame_label.size(), 0);
      for (std::size_t r = 0; r < u.frame_label.size(); ++r) {
        if (u.frame_label[r] < 0) continue;
        u.frame_class[r] = class_of[static_cast<std::size_t>(u.frame_label[r])];
        // Happens only with -L: without it, each used label either gets a class or stops the run
        // in assign_classes.
        if (u.frame_class[r] == 0) ++unlisted;
      }
    }

    // The split draws the test utterances first, so that -M draws the same for every -t.
    speechkit::SeededRandom random(opt.seed);
    // Stays all false without -t, which sends each frame to side 0.
    std::vector<bool> test(utterances.size(), false);
    if (opt.test_fraction > 0) {
      std::vector<std::size_t> order(utterances.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      // With two utterances or more, each side gets at least one.
      std::size_t count = static_cast<std::size_t>(
          std::llround(opt.test_fraction * static_cast<double>(order.size())));
      // 10 utterances at -t 0.25 round from 2.5 to 3 for the test file. At 0.01 the count would be
      // 0 and is raised to 1; at 0.99 it would be 10 and is lowered to 9. A single utterance goes
      // whole to one side.
      if (order.size() >= 2) count = std::min(std::max<std::size_t>(count, 1), order.size() - 1);
      for (std::size_t k = 0; k < count; ++k) {
        std::swap(order[k], order[k + random.Below(order.size() - k)]);
        test[order[k]] = true;
      }
    }
    std::vector<Pick> sides[2];
    // Goes through utterances and rows in order, which gives write_vectors the grouping it needs.
    // Class 0 covers both gaps and unlisted labels.
    for (std::size_t k = 0; k < utterances.size(); ++k)
      for (long r = 0; r < utterances[k].rows; ++r)
        if (utterances[k].frame_class[static_cast<std::size_t>(r)] > 0)
          sides[test[k] ? 1 : 0].push_back({k, r});
    // The limit holds for each side by itself, so a class may have N frames in both files. Both
    // sides share one generator, so their order is part of what a seed yields.
    for (auto& side : sides) limit_per_class(side, utterances, random);

    const std::vector<std::string> outputs =
        opt.test_fraction > 0
            ? std::vector<std::string>{opt.out + ".train.vec", opt.out + ".test.vec"}
            : std::vector<std::string>{opt.out + ".vec"};
    // All outputs are checked before the first is written, so a clash on the test file does not
    // leave a new training file behind.
    for (const std::string& path : outputs) refuse_input_as_output(path, utterances);
    if (opt.test_fraction > 0) {
      write_vectors(opt.out + ".train.vec", sides[0], utterances);
      write_vectors(opt.out + ".test.vec", sides[1], utterances);
      // Only the start of the summary line; the printf after the map is written ends it.
      std::printf("%s.train.vec: %zu vectors; %s.test.vec: %zu vectors", opt.out.c_str(),
                  sides[0].size(), opt.out.c_str(), sides[1].size());
    } else {
      write_vectors(opt.out + ".vec", sides[0], utterances);
      std::printf("%s.vec: %zu vectors", opt.out.c_str(), sides[0].size());
    }
    if (map_is_new) {
      OutputFile map(opt.map_path);
      // One label a line in class order, which assign_classes reads back as the same numbers.
      for (const std::string& name : map_to_write) map.text() += name + "\n";
      map.finish();
    }
    // read_utterances has made sure that all utterances share this dimension. With 13 features and
    // -c 2 a vector has 13 x 5 = 65.
    const int dimension = utterances.empty() ? 0 : utterances[0].dimension;
    std::printf(
        " of %d features, %zu utterances; left out: %ld frames in gaps, %ld of unlisted labels\n",
        dimension * (2 * opt.context + 1), utterances.size(), gaps, unlisted);
    std::free(PhonemeIndex);
    std::free(PreviousLink);
    errno = 0;
    // The summary may still sit in the buffer, so a full disk or closed pipe shows up only here.
    // The vectors are already in place then, but the exit status is still 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "labvec: standard output: %s\n",
                   std::strerror(errno != 0 ? errno : EIO));
      return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "labvec: out of memory\n");
    return 1;
  }
}
