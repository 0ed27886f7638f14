// labload: adds each vavo label file named on the command line to a phonetic context database
// as one utterance, making db.ndx, db.dbf and db.id when they do not exist.
//
// Every file is read and checked before anything is written, so a file that cannot be read, a
// label that does not fit the index, or an utterance that is already present leaves the
// database as it was. The new context records are linked into their utterance chain and
// appended at the tail of their phoneme's chain; the index is written back at the end.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbcheck.h"
#include "dbnames.h"
#include "dbstream.h"
#include "errorstr.h"
#include "hostorder.h"
#include "labformats.h"
#include "phonebase.h"
#include "plumbing.hh"
#include "tier.h"

namespace {

constexpr const char* kOptions = "hf:";
constexpr int kNameBuffer = 200;  // the file names held in file-ID records
constexpr std::size_t kMaxLabel = 22;
constexpr int kMaxPhonemes = 32767;
constexpr float kDefaultFrameLength = 3.0f;  // the vavo format's frames when the header is silent

char dbname[DB_NAME_BYTES];
char contextfilename[DB_NAME_BYTES];
char indexfilename[DB_NAME_BYTES];
char fileidfilename[DB_NAME_BYTES];
FILE* contextfile;
FILE* idfile;
bool have_format;  // -f: one format for every file
labformats::Format format;

struct Segmented {
  int start;  // milliseconds
  int end;
  int label;  // position in the run's table of labels
};

struct Utterance {
  std::string path;
  std::string directory;
  std::vector<Segmented> segments;
};

struct FreeTierDeleter {
  void operator()(Segment* t) const noexcept { FreeTier(t); }
};

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {}};

// The usage text: on standard output with status 0 when asked for, else on standard error with
// status 1.
[[noreturn]] void Usage(bool asked = false) {
  std::fputs(
      "Usage: labload {dbname} {vavofile...}\n"
      "\n"
      "dbname: name of data base to add to (made when it does not exist)\n"
      "vavofile: label file of one utterance\n"
      "\n"
      " \t -h Help. This help message\n"
      " \t -f Format of every file: vavo, textgrid, phn or lab (default: by extension)\n",
      asked ? stdout : stderr);
  std::exit(asked ? 0 : 1);
}

int get_comline(int argc, char** argv) {
  int c;
  while ((c = getopt_long(argc, argv, kOptions, kLongOptions, nullptr)) != -1) {
    if (c == 'h') Usage(true);
    if (c == 'V') {
      std::printf("labload (speechkit) %s\n", SPEECHKIT_VERSION);
      std::exit(0);
    }
    if (c != 'f' || !labformats::FormatFromName(optarg, &format) ||
        format == labformats::Format::kMlf || format == labformats::Format::kCtm)
      Usage();
    have_format = true;
  }
  if (argc - optind < 2) Usage();
  const char* name = argv[optind];
  if (Make_Database_Names(name, dbname, contextfilename, indexfilename, fileidfilename) != 1)
    Usage();
  return optind + 1;
}

// The directory part of a path as given: "." when it has none, "/" for a file at the root.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? std::string("/") : path.substr(0, end);
}

// Frames to milliseconds, to the nearest millisecond with halves away from zero.
bool to_milliseconds(int frames, float frame_length, int* out) {
  const double ms = std::round(static_cast<double>(frames) * static_cast<double>(frame_length));
  if (!std::isfinite(ms) || ms < -2147483648.0 || ms > 2147483647.0) return false;
  *out = static_cast<int>(ms);
  return true;
}

[[noreturn]] void refuse(const std::string& file, const std::string& reason) {
  std::fprintf(stderr, "labload: %s: %s\n", file.c_str(), reason.c_str());
  std::exit(1);
}

// Releases the open bases and the index, then drops every change of the update, so that the
// database stays as it was.
void abandon_update() {
  if (contextfile != nullptr) Close_Contextual_Base(&contextfile);
  if (idfile != nullptr) Close_FileID_Base(&idfile);
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  PhonemeIndex = nullptr;
  PreviousLink = nullptr;
  Abort_Database_Update();
}

// The file a failing step was working on.
const char* file_of(const std::string& step) {
  if (step == "Read_Index_File" || step == "Retrieve_Phoneme_Index" || step == "Write_Index_File")
    return indexfilename;
  if (step.find("Context") != std::string::npos) return contextfilename;
  if (step.find("FileID") != std::string::npos) return fileidfilename;
  return dbname;
}

// Says which step failed on which file, leaves the database as it was, ends with status 1.
[[noreturn]] void give_up(const char* step) {
  std::fprintf(stderr, "labload: %s: %s: %s\n", file_of(step), step,
               ErrorString != nullptr ? ErrorString : "failed");
  abandon_update();
  std::exit(1);
}

[[noreturn]] void give_up_on(const std::string& file, const std::string& reason) {
  std::fprintf(stderr, "labload: %s: %s\n", file.c_str(), reason.c_str());
  abandon_update();
  std::exit(1);
}

class Labels {
 public:
  int add(const char* name, int utterance) {
    auto [it, fresh] = numbers_.try_emplace(name, static_cast<int>(names_.size()));
    if (fresh) {
      names_.emplace_back(name);
      first_use_.push_back(utterance);
    }
    return it->second;
  }
  const std::vector<std::string>& names() const { return names_; }
  int first_use(int label) const { return first_use_[label]; }

 private:
  std::unordered_map<std::string, int> numbers_;
  std::vector<std::string> names_;
  std::vector<int> first_use_;
};

// One label file read into a tier: its segments in frames, ordered by start, the frame length,
// and for a vavo file whether its header gives the frame length and the line of the file each
// segment came from (none where that is not known).
struct LabelFile {
  std::unique_ptr<Segment, FreeTierDeleter> tier;
  float frame_length = kDefaultFrameLength;
  bool vavo = false;
  bool frame_length_given = false;
  std::vector<int> lines;
};

// What a second look at a vavo file tells: whether it is one (a header closed by END OF HEADER),
// whether the header names MillisecondsPerFrame, and the lines of its body that hold segments,
// in the order the reader gives the segments (by first frame, equal ones in file order).
void scan_vavo(const char* path, LabelFile* file) {
  speechkit::FileGuard in(std::fopen(path, "r"));
  if (!in) return;
  std::vector<std::pair<long long, int>> starts;  // first frame, line
  std::string line;
  bool body = false, frame_given = false;
  int number = 0;
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::getc(in.get())) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) break;
    ++number;
    if (!body) {
      const std::size_t key = line.find_first_not_of(" \t");
      if (key != std::string::npos && line.compare(key, 20, "MillisecondsPerFrame") == 0)
        frame_given = true;
      body = line == "END OF HEADER";
      continue;
    }
    if (line.find_first_not_of(" \t\r\f\v") == std::string::npos) continue;
    starts.emplace_back(std::strtoll(line.c_str(), nullptr, 10), number);
  }
  if (!body) return;
  std::stable_sort(starts.begin(), starts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  file->vavo = true;
  file->frame_length_given = frame_given;
  for (const auto& s : starts) file->lines.push_back(s.second);
}

// Reads one label file in any format labload takes (the format of -f, or guessed). Refuses
// (ends the run) a file that cannot be read.
LabelFile read_label_file(const char* path) {
  LabelFile file;
  Segment* raw = nullptr;
  std::string problem;
  labformats::CleanNotes notes;
  if (labformats::LoadTier(path, have_format ? &format : nullptr, &raw, &file.frame_length,
                           &problem, &notes) != 1)
    refuse(path, problem);
  file.tier.reset(raw);
  if (notes.whitespace > 0)
    std::fprintf(stderr, "labload: %s: white space in %d label%s replaced by _\n", path,
                 notes.whitespace, notes.whitespace == 1 ? "" : "s");
  for (const std::string& m : notes.messages)
    std::fprintf(stderr, "labload: %s: %s\n", path, m.c_str());
  scan_vavo(path, &file);
  return file;
}

Utterance read_utterance(const char* path, int position, Labels* labels) {
  Utterance u;
  u.path = path;
  if (u.path.size() >= static_cast<std::size_t>(kNameBuffer))
    refuse(u.path, "path longer than 199 characters");
  u.directory = directory_of(u.path);
  const LabelFile file = read_label_file(path);
  if (file.vavo && !file.frame_length_given)
    std::fprintf(stderr,
                 "labload: %s: no MillisecondsPerFrame in the header: %g ms frames assumed\n", path,
                 static_cast<double>(kDefaultFrameLength));
  // Segments that end before they start, or overlap the one before, would break the database's
  // chains of neighbours; gaps are the label file's own business.
  int at = 0;
  const int fault = Check_Span(file.tier->sl_next, nullptr, 1, &at);
  if (fault != SPAN_SOUND) {
    const std::size_t k = static_cast<std::size_t>(at - 1);
    const std::string where =
        k < file.lines.size() ? "line " + std::to_string(file.lines[k]) + ": " : std::string();
    refuse(u.path, where + "segment " + Span_Fault_Text(fault));
  }
  for (const Segment* s = file.tier->sl_next; s != nullptr; s = s->sl_next) {
    const char* label = s->sl_label != nullptr ? s->sl_label : "<no label>";
    if (std::strlen(label) > kMaxLabel)
      refuse(u.path, std::string("label longer than 22 characters: ") + label);
    Segmented seg;
    if (!to_milliseconds(s->sl_start, file.frame_length, &seg.start) ||
        !to_milliseconds(s->sl_end, file.frame_length, &seg.end))
      refuse(u.path, "segment time out of range");
    seg.label = labels->add(label, position);
    u.segments.push_back(seg);
  }
  return u;
}

void open_database() {
  if (Begin_Database_Update(dbname) != 1) {
    std::fprintf(stderr, "labload: %s: Begin_Database_Update: %s\n", dbname, ErrorString);
    std::exit(1);
  }
  CREATE_DATABASE = 1;
  if (Read_Index_File(indexfilename, &PhonemeIndex, &PreviousLink) != 1) give_up("Read_Index_File");
  if (Open_Contextual_Base(&contextfile, contextfilename) != 1) give_up("Open_Contextual_Base");
  if (Open_FileID_Base(&idfile, fileidfilename) != 1) give_up("Open_FileID_Base");
}

std::string name_field(const char* field) { return std::string(field, strnlen(field, 200)); }

std::string utterance_key(const std::string& filename, const std::string& directory) {
  return filename + '\0' + directory;
}

// Refuses an utterance named twice on the command line, before the database is touched.
void refuse_repeats(const std::vector<Utterance>& utterances) {
  std::unordered_set<std::string> named;
  for (const Utterance& u : utterances)
    if (!named.insert(utterance_key(u.path, u.directory)).second)
      refuse(u.path, "utterance already present");
}

// Refuses an utterance whose filename and directory are those of a stored one (the same exact
// comparison as Return_FileID's, made in one pass over the file-ID base).
void refuse_stored(const std::vector<Utterance>& utterances, int stored) {
  std::unordered_set<std::string> present;
  for (int i = 0; i < stored; ++i) {
    FileIDRecord r;
    if (Read_FileID_Record(idfile, &r, i) != 1) give_up("Read_FileID_Record");
    present.insert(utterance_key(name_field(r.filename), name_field(r.directory)));
  }
  for (const Utterance& u : utterances)
    if (present.count(utterance_key(u.path, u.directory)) != 0)
      give_up_on(u.path, "utterance already present");
}

// The phoneme numbers of the run's labels, in order of first appearance.
std::vector<int> number_labels(const Labels& labels, const std::vector<Utterance>& utterances) {
  // The stored phonemes, each name under its first number, as Retrieve_Phoneme_Index finds it.
  std::unordered_map<std::string, int> stored;
  int used = 0;
  for (; used < buffersize && PhonemeIndex[used].ph_name[0] != '\0'; ++used)
    stored.try_emplace(
        std::string(PhonemeIndex[used].ph_name, strnlen(PhonemeIndex[used].ph_name, 23)), used + 1);
  int fresh = 0;
  for (std::size_t l = 0; l < labels.names().size(); ++l)
    if (stored.count(labels.names()[l]) == 0 && used + ++fresh > kMaxPhonemes)
      give_up_on(utterances[labels.first_use(static_cast<int>(l))].path,
                 "phoneme index full (32767 phonemes)");
  std::vector<int> numbers;
  for (const std::string& name : labels.names()) {
    const auto known = stored.find(name);
    const int k = known != stored.end()
                      ? known->second
                      : Retrieve_Phoneme_Index(name.c_str(), &PhonemeIndex, &PreviousLink);
    if (k < 1) give_up("Retrieve_Phoneme_Index");
    numbers.push_back(k);
  }
  return numbers;
}

struct TailLink {
  int tail;  // a stored record that was the last of its phoneme's chain
  int next;  // the new record that now follows it
};

// Appends the utterances' context records and file-ID records; returns the number of records.
long add_utterances(const std::vector<Utterance>& utterances, const std::vector<int>& phonemes,
                    int first_record, int first_id) {
  long total = 0;
  for (const Utterance& u : utterances) total += static_cast<long>(u.segments.size());
  if (first_record + total > 2147483647L) give_up_on(contextfilename, "context base full");
  // A stored chain tail at or past the end of the base would be taken for one of the records
  // about to be appended (or lie outside them): a damaged index is refused before anything is
  // written.
  for (const int k : phonemes)
    if (PreviousLink[k - 1] >= first_record)
      give_up_on(indexfilename, "lastlink " + std::to_string(PreviousLink[k - 1]) + " of phoneme " +
                                    std::to_string(k) + " outside the context base");

  std::vector<ContextRecord> records;
  records.reserve(static_cast<std::size_t>(total));
  std::vector<TailLink> stored_tails;
  std::vector<int> start_points;
  for (std::size_t ui = 0; ui < utterances.size(); ++ui) {
    const std::vector<Segmented>& segs = utterances[ui].segments;
    const int first = first_record + static_cast<int>(records.size());
    start_points.push_back(segs.empty() ? -1 : first);
    for (std::size_t j = 0; j < segs.size(); ++j) {
      const int n = first + static_cast<int>(j);
      const int k = phonemes[segs[j].label];
      ContextRecord r;
      std::memset(&r, 0, sizeof r);
      r.from_file_id = first_id + static_cast<int>(ui) + 1;
      r.ph_curr = static_cast<short>(k);
      r.startloc = segs[j].start;
      r.endloc = segs[j].end;
      const bool has_prev = j > 0, has_next = j + 1 < segs.size();
      r.ph_prev = has_prev ? static_cast<short>(phonemes[segs[j - 1].label]) : 0;
      r.prev_start = has_prev ? segs[j - 1].start : r.startloc;
      r.ph_next = has_next ? static_cast<short>(phonemes[segs[j + 1].label]) : 0;
      r.next_end = has_next ? segs[j + 1].end : r.endloc;
      r.ph_prevlink = has_prev ? n - 1 : -1;
      r.ph_nextlink = has_next ? n + 1 : -1;
      const int tail = PreviousLink[k - 1];
      r.prevlink = tail;
      r.nextlink = -1;
      if (tail >= first_record)
        records[static_cast<std::size_t>(tail - first_record)].nextlink = n;
      else if (tail >= 0)
        stored_tails.push_back({tail, n});
      PreviousLink[k - 1] = n;
      PhonemeIndex[k - 1].lastlink = n;
      if (PhonemeIndex[k - 1].firstlink == -1) PhonemeIndex[k - 1].firstlink = n;
      records.push_back(r);
    }
  }

  for (const TailLink& t : stored_tails)
    if (Update_Context_Record(contextfile, t.tail, t.next) != 1) give_up("Update_Context_Record");
  for (std::size_t i = 0; i < records.size(); ++i)
    if (Write_Context_Record(contextfile, records[i], first_record + static_cast<int>(i)) != 1)
      give_up("Write_Context_Record");
  for (std::size_t ui = 0; ui < utterances.size(); ++ui) {
    FileIDRecord f;
    std::memset(&f, 0, sizeof f);
    std::memcpy(f.filename, utterances[ui].path.data(), utterances[ui].path.size());
    std::memcpy(f.directory, utterances[ui].directory.data(), utterances[ui].directory.size());
    f.start_point = start_points[ui];
    f.reserved = 0.0f;
    if (Write_FileID_Record(idfile, f, first_id + static_cast<int>(ui)) != 1)
      give_up("Write_FileID_Record");
  }
  return total;
}

void close_database() {
  errno = 0;
  if (Close_Contextual_Base(&contextfile) != 0) {
    SetErrorString("could not close the context base");
    give_up("Close_Contextual_Base");
  }
  errno = 0;
  if (Close_FileID_Base(&idfile) != 0) {
    SetErrorString("could not close the file-ID base");
    give_up("Close_FileID_Base");
  }
  if (Write_Index_File(indexfilename, PhonemeIndex) != 1) give_up("Write_Index_File");
  if (Commit_Database_Update() != 1) {
    std::fprintf(stderr, "labload: %s: Commit_Database_Update: %s\n", dbname, ErrorString);
    std::exit(1);
  }
}

int run(int argc, char** argv) {
  const int first_file = get_comline(argc, argv);
  machineorder = static_cast<char>(HostOrder());

  Labels labels;
  std::vector<Utterance> utterances;
  for (int i = first_file; i < argc; ++i)
    utterances.push_back(read_utterance(argv[i], static_cast<int>(utterances.size()), &labels));

  refuse_repeats(utterances);

  open_database();
  const long records = Count_Records(contextfile, CONTEXT_RECORD_BYTES, nullptr);
  const long ids = Count_Records(idfile, FILEID_RECORD_BYTES, nullptr);
  if (records < 0 || ids < 0 || records > 2147483647L ||
      ids > 2147483646L - static_cast<long>(utterances.size())) {
    SetErrorString("cannot find the end of the database");
    give_up("labload");
  }
  const int first_record = static_cast<int>(records);
  const int first_id = static_cast<int>(ids);
  refuse_stored(utterances, first_id);
  const std::vector<int> phonemes = number_labels(labels, utterances);
  const long added = add_utterances(utterances, phonemes, first_record, first_id);
  close_database();

  std::printf("%s: %zu %s, %ld context %s added\n", dbname, utterances.size(),
              utterances.size() == 1 ? "utterance" : "utterances", added,
              added == 1 ? "record" : "records");
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Out of memory is a failure like any other: the update, if one began, is dropped.
    std::fprintf(stderr, "labload: %s\n", SystemErrorText(ENOMEM));
    abandon_update();
    return 1;
  }
}
