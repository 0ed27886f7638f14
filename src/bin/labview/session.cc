// labview's spans, their audio and the save.
//
// A save of an excerpt file runs in these steps, so that a refused or failed save leaves every
// file as it was and a finished one leaves dbname.vavo whole:
//   1. The page's segments are checked span by span: as many spans as the file holds, labels
//      that the file and the phoneme index keep, no empty or reversed segment, no gap or
//      overlap inside a span, and the span's first and last times unchanged (the separators
//      between spans stay where they are).
//   2. Under the database's update (which first recovers an interrupted run and keeps other
//      programs from changing the database meanwhile), the new file is written beside the old
//      one, read back and checked against the change log and the database exactly as labsync
//      checks it before a merge.
//   3. The old file is copied to dbname.vavo.bak, and the new one renamed over dbname.vavo.
//   4. The update ends without a change to the database; labsync merges the file later.
// A file changed on disk since labview read or last wrote it is not overwritten.
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dbcheck.h"
#include "dbnames.h"
#include "dbstream.h"
#include "errorstr.h"
#include "lab_sync.h"
#include "multidim.h"
#include "plumbing.hh"
#include "tier.h"
#include "waveload.h"

namespace labview {
namespace {

using nlohmann::json;

// The label of the segment that closes each span of an excerpt file. LoadExcerpts cuts the tier at
// it, so a save must not take it as an ordinary label, or the next load would count one span too
// many.
constexpr const char kSeparator[] = "notting";
constexpr std::size_t kMaxIndexName = 22;    // what a phoneme index entry holds
constexpr std::size_t kMaxFileLabel = 1000;  // what a vavo body line leaves room for
constexpr double kMarginSeconds = 0.3;       // audio served before and after a span
// Rows and row widths of the scratch tables that take the log's three name lists. The names
// themselves are dropped; reading them moves the file position on to the record numbers.
constexpr int kNameRows = 255;
constexpr int kCenterNameBytes = 20;
constexpr int kPostNameBytes = 10;

// The library's routines report through one process-wide error slot; the server's threads take
// turns calling them.
std::mutex library_mutex;

// Frees the whole list from its head, so that an early return after a successful read leaks
// nothing.
struct TierDeleter {
  void operator()(Segment* t) const noexcept { FreeTier(t); }
};
using TierPtr = std::unique_ptr<Segment, TierDeleter>;
using speechkit::FileGuard;
// A unique_ptr to void* holds a void**, which is the row table that Alloc2d returns and Free2d
// takes.
struct TableDeleter {
  void operator()(void** t) const noexcept { Free2d(t); }
};
using TablePtr = std::unique_ptr<void*, TableDeleter>;

// Takes the text only if all of it is one number: "12x" and "" are refused, and *out is then left
// as it was.
bool parse_long(const std::string& text, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol reports a value out of range only through errno and never clears it, so an earlier
  // error would otherwise look like an overflow here.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == text.c_str()) return false;
  *out = v;
  return true;
}

// One line of the Excerpts entry: "<record> <start> <end> <path>", the path last and free to
// hold spaces.
bool parse_excerpt_line(const std::string& line, Span* span) {
  // Each search starts after the space found before it, and a miss is passed on as npos to the
  // last one. In "7 120 480 a b.wav" the spaces are at 1, 5 and 9, so the path is "a b.wav". Two
  // spaces in a row among the numbers give an empty field, which parse_long refuses.
  std::size_t a = line.find(' ');
  std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  std::size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
  if (c == std::string::npos || c + 1 >= line.size()) return false;
  long record = 0, start = 0, end = 0;
  if (!parse_long(line.substr(0, a), &record) ||
      !parse_long(line.substr(a + 1, b - a - 1), &start) ||
      !parse_long(line.substr(b + 1, c - b - 1), &end))
    return false;
  // The record must fit the int that Span keeps. A span may start and end at the same time, but
  // not run backwards.
  if (record < 0 || record > INT32_MAX || end < start) return false;
  span->record = static_cast<int>(record);
  span->orig_start = start;
  span->orig_end = end;
  span->utterance = line.substr(c + 1);
  return true;
}

// The change log's record numbers, read with labsync's own routines for its header and name
// lists.
bool read_log_records(const std::string& path, std::vector<int>* records, std::string* error) {
  errno = 0;
  FileGuard log(std::fopen(path.c_str(), "r"));
  if (!log) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  int counts[3];
  if (read_log_header(log.get(), counts) < 0) {
    *error = path + ": " + speechkit::ErrorText();
    return false;
  }
  // The three lists stand between the header and the record numbers, so they must be read in this
  // order and in full, with the counts from the header, before the loop below can start.
  const int widths[3] = {kCenterNameBytes, kCenterNameBytes, kPostNameBytes};
  for (int i = 0; i < 3; ++i) {
    TablePtr table(Alloc2d(kNameRows, widths[i], 1));
    if (!table) {
      *error = path + ": out of memory";
      return false;
    }
    if (Read_String_List(log.get(), reinterpret_cast<char**>(table.get()), counts[i]) < 0) {
      *error = path + ": " + speechkit::ErrorText();
      return false;
    }
  }
  char word[64];
  // The numbers are kept in file order, because LoadExcerpts gives the n-th one to the n-th
  // excerpt. The width 63 leaves room in word for the closing zero.
  while (std::fscanf(log.get(), "%63s", word) == 1) {
    long n = 0;
    if (!parse_long(word, &n) || n < 0 || n > INT32_MAX) {
      *error = path + ": record number " + word + " is not a record number";
      return false;
    }
    records->push_back(static_cast<int>(n));
  }
  return true;
}

// Runs fn with the process's standard output going to a temporary file and returns what fn
// printed there: labsync's checks say why they refuse on standard output.
template <typename Fn>
std::string capture_stdout(Fn fn) {
  // Text already waiting in the buffer belongs to the real standard output and must leave before
  // the descriptor is switched. Descriptor 1 is shared by the whole process, so whatever another
  // thread prints until it is restored lands in the capture too.
  std::fflush(stdout);
  FileGuard sink(std::tmpfile());
  const int saved = dup(STDOUT_FILENO);
  // Without a working redirection fn still runs, so the caller gets its verdict and loses only the
  // text explaining it.
  if (!sink || saved < 0 || dup2(fileno(sink.get()), STDOUT_FILENO) < 0) {
    if (saved >= 0) close(saved);
    fn();
    return {};
  }
  fn();
  // Flushed while descriptor 1 still leads to the temporary file; otherwise the buffered text
  // would come out on the real standard output later.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  // The duplicated descriptor shares its file offset with sink, and fn's output has moved that to
  // the end.
  std::rewind(sink.get());
  char buffer[512];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, sink.get())) > 0) text.append(buffer, got);
  return text;
}

// The excerpt file at path against the change log and the context base, as labsync checks
// them before a merge. Empty when they agree, else why not.
std::string labsync_refusal(const std::string& path, const std::string& log_path) {
  // Call with library_mutex held and the database's update begun: it uses the library's global
  // contextfile and contextfilename, the latter filled in by LoadExcerpts. The file is read afresh
  // from disk, so the check covers what was really written and not the tier in memory.
  Segment* raw = nullptr;
  float frame_length = 0;
  if (ReadTier(path.c_str(), &raw, &frame_length) < 0)
    return "the new file does not read back: " + std::string(speechkit::ErrorText());
  TierPtr tier(raw);
  errno = 0;
  FileGuard log(std::fopen(log_path.c_str(), "r"));
  if (!log) return log_path + ": " + std::strerror(errno);
  int counts[3];
  if (read_log_header(log.get(), counts) < 0) return log_path + ": " + speechkit::ErrorText();
  const int widths[3] = {kCenterNameBytes, kCenterNameBytes, kPostNameBytes};
  // As in read_log_records, the lists are read only to leave the log at its record numbers, where
  // Validate_LogFile takes over the stream.
  for (int i = 0; i < 3; ++i) {
    TablePtr table(Alloc2d(kNameRows, widths[i], 1));
    if (!table) return "out of memory";
    if (Read_String_List(log.get(), reinterpret_cast<char**>(table.get()), counts[i]) < 0)
      return log_path + ": " + speechkit::ErrorText();
  }
  errno = 0;
  contextfile = Open_Database_File(contextfilename, "rb");
  if (contextfile == nullptr)
    return std::string(contextfilename) + ": " + (errno ? std::strerror(errno) : "cannot open");
  // Starts as a refusal; only a result of exactly 1 lets the save go on.
  int valid = 0;
  std::string said = capture_stdout([&] { valid = Validate_LogFile(log.get(), tier.get()); });
  std::fclose(contextfile);
  // Cleared so that the global does not keep pointing at a closed stream.
  contextfile = nullptr;
  if (valid == 1) return {};
  while (!said.empty() && said.back() == '\n') said.pop_back();
  // The reply is a single line, so "a\nb\n" becomes "a;b" once the newlines at its end are gone.
  for (char& c : said)
    if (c == '\n') c = ';';
  return "labsync would refuse the file: " +
         (said.empty() ? std::string("an excerpt's length differs from its record's window")
                       : said);
}

// Forces a file's contents to disk or, for a directory, its entries, which is where a rename is
// recorded. A descriptor open for reading is enough for fsync.
bool sync_path(const std::string& path, bool directory) {
  const int fd = open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Gives a path that open accepts in each case: "x.vavo" yields ".", "/x.vavo" yields "/" and
// "a/b.vavo" yields "a".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The low byte comes first, so a shorter field is simply the front of the four bytes: 16 in two
// bytes is 10 00 in hex. bytes must be from 0 to 4.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  unsigned char b[4];
  speechkit::PutLittle32(v, b);
  out.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(bytes));
}

// Well-formed UTF-8, as the JSON writer checks it (it throws on anything else).
bool valid_utf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

// The first body line of the vavo file at path that holds more than one word of label (the
// reader keeps only the first, so a save would drop the rest), or 0 when none does.
long line_with_long_label(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  bool body = false;
  for (long n = 1; std::getline(in, line); ++n) {
    if (!body) {
      // The header's end is looked for with blanks and a carriage return trimmed off, so files
      // with either kind of line ending work. Header lines are skipped but still counted, so that
      // the number returned is the line's place in the whole file.
      std::size_t a = line.find_first_not_of(" \t\r");
      std::size_t b = line.find_last_not_of(" \t\r");
      body = a != std::string::npos && line.compare(a, b - a + 1, "END OF HEADER") == 0;
      continue;
    }
    std::istringstream words(line);
    std::string w;
    int count = 0;
    while (words >> w) ++count;
    // A line with a one-word label has at most three words; with "good morning" as its label it
    // has four and is reported.
    if (count > 3) return n;
  }
  return 0;
}

}  // namespace

// "wav,sph" gives two entries in that order, which is also the order of the search in AudioPathOf.
// An empty piece, as after the last comma of "wav,", refuses the whole text, and *out changes only
// on success.
bool ParseExtensions(const std::string& text, std::vector<std::string>* out) {
  std::vector<std::string> list;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    std::string ext = text.substr(from, comma == std::string::npos ? comma : comma - from);
    // The extension is appended to a path later, so a slash would lead into another folder and a
    // zero byte would cut the path short.
    if (ext.empty() || ext.find('/') != std::string::npos || ext.find('\0') != std::string::npos)
      return false;
    list.push_back(ext);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  *out = list;
  return true;
}

// The limit counts bytes, not letters: a letter of two bytes in UTF-8 uses up two. Bytes from 0x80
// up pass, so accented labels are allowed; blanks and control characters do not, since they would
// break up the label's line in the vavo file.
bool ValidLabel(const std::string& label, std::size_t max_bytes, bool separators) {
  if (label.empty() || label.size() > max_bytes || (separators && label == kSeparator))
    return false;
  for (unsigned char c : label)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// Builds a 16-bit mono WAV in memory: 44 bytes of header, then the samples. For 100 samples
// data_bytes is 200, the RIFF size 236 (all that follows that field) and the whole text 244 bytes
// long.
std::string MakeWav(const short* samples, std::size_t count, int rate) {
  std::string out;
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(count * 2);
  out.reserve(44 + data_bytes);
  out += "RIFF";
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, static_cast<std::uint32_t>(rate), 4);
  // Bytes per second, two for each sample: 16000 Hz gives 32000. The next two fields are the bytes
  // per sample frame and the bits per sample, and must agree with it.
  put_le(out, static_cast<std::uint32_t>(rate) * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data_bytes, 4);
  // The cast keeps the bit pattern of negative samples, so -1 is written as ff ff.
  for (std::size_t i = 0; i < count; ++i) put_le(out, static_cast<std::uint16_t>(samples[i]), 2);
  return out;
}

// The header is read once at load and kept for the session's whole life, because each save writes
// it back.
Session::~Session() { FreeHeader(header_); }

// Device, inode, size and time together also catch a file replaced by another of the same size. On
// failure errno tells the caller why, and the stamp is left alone.
bool Session::StampOf(const std::string& path, Stamp* stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  stamp->dev = st.st_dev;
  stamp->ino = st.st_ino;
  stamp->size = st.st_size;
  stamp->mtime_s = st.st_mtim.tv_sec;
  stamp->mtime_ns = st.st_mtim.tv_nsec;
  return true;
}

// Runs before the server has threads, so it fills spans_ without taking mutex_. After a false
// return the session may be half filled and is not to be used.
bool Session::LoadExcerpts(const std::string& dbname, const Options& options, std::string* error) {
  std::lock_guard<std::mutex> library(library_mutex);
  database_mode_ = true;
  options_ = options;
  dbname_ = dbname;
  vavo_path_ = dbname + ".vavo";
  log_path_ = dbname + ".log";
  // The parameter hides the library's global of the same name, hence the "::". The names set here
  // stay in use: labsync_refusal opens the context base through contextfilename.
  if (Make_Database_Names(dbname.c_str(), ::dbname, contextfilename, indexfilename,
                          fileidfilename) != 1) {
    *error = dbname + ": name too long for the database's files";
    return false;
  }
  // The stamp is taken before the file is read. A change made during the reading then differs from
  // the stamp, and the next save is refused.
  if (!StampOf(vavo_path_, &stamp_)) {
    *error = vavo_path_ + ": " + std::strerror(errno);
    return false;
  }
  Segment* raw = nullptr;
  if (ReadTierAndHeader(vavo_path_.c_str(), &raw, &header_) < 0) {
    *error = vavo_path_ + ": " + speechkit::ErrorText();
    return false;
  }
  TierPtr tier(raw);
  if (const char* v = FindHeaderVal(header_, "MillisecondsPerFrame")) {
    char* end = nullptr;
    // strtof also accepts "inf" and "nan", which the checks below turn away; MarginUnits divides
    // by this value.
    ms_per_unit_ = std::strtof(v, &end);
    if (end == v || !std::isfinite(ms_per_unit_) || ms_per_unit_ <= 0) {
      *error = vavo_path_ + ": MillisecondsPerFrame is not a positive number";
      return false;
    }
  }
  // The head node holds no segment of its own. The first real segment stands before all spans; it
  // is kept aside and written back unchanged by a save.
  const Segment* s = tier->sl_next;
  if (s == nullptr) {
    *error = vavo_path_ + ": the file holds no segments";
    return false;
  }
  leading_ = {s->sl_label ? s->sl_label : "", s->sl_start, s->sl_end};
  // Each round collects one span and its closing separator. After the leading segment, "a b
  // notting c notting" gives the spans {a, b} and {c}. An empty span is refused, which lets later
  // code use front() and back() freely.
  for (s = s->sl_next; s != nullptr;) {
    Span span;
    for (; s != nullptr && std::strcmp(s->sl_label ? s->sl_label : "", kSeparator) != 0;
         s = s->sl_next)
      span.segs.push_back({s->sl_label ? s->sl_label : "", s->sl_start, s->sl_end});
    if (s == nullptr) {
      *error = vavo_path_ + ": segments after the last separator";
      return false;
    }
    if (span.segs.empty()) {
      *error = vavo_path_ + ": excerpt " + std::to_string(spans_.size() + 1) + " holds no segments";
      return false;
    }
    span.separator = {kSeparator, s->sl_start, s->sl_end};
    // Until an Excerpts entry says otherwise, the span's place in its recording is taken to be its
    // place in this file.
    span.orig_start = span.segs.front().start;
    span.orig_end = span.segs.back().end;
    spans_.push_back(std::move(span));
    s = s->sl_next;
  }
  if (spans_.empty()) {
    *error = vavo_path_ + ": the file holds no excerpts";
    return false;
  }

  std::vector<int> records;
  if (!read_log_records(log_path_, &records, error)) return false;
  // Records and spans are paired by position alone, so unequal counts would give some spans the
  // wrong record.
  if (records.size() != spans_.size()) {
    *error = log_path_ + ": " + std::to_string(records.size()) + " record numbers for " +
             std::to_string(spans_.size()) + " excerpts in " + vavo_path_;
    return false;
  }
  for (std::size_t i = 0; i < spans_.size(); ++i) spans_[i].record = records[i];

  int count = 0;
  // The entry may be absent; the spans then have no utterance, and Audio answers with a note
  // instead of sound. When present it must agree with the change log line by line.
  if (char** lines = GetValueArray(header_, "Excerpts", &count)) {
    if (static_cast<std::size_t>(count) != spans_.size()) {
      *error = vavo_path_ + ": the Excerpts entry names " + std::to_string(count) +
               " spans, the file holds " + std::to_string(spans_.size());
      return false;
    }
    for (int i = 0; i < count; ++i) {
      Span parsed;
      if (!parse_excerpt_line(lines[i], &parsed)) {
        *error = vavo_path_ + ": line " + std::to_string(i + 1) +
                 " of the Excerpts entry is not \"record start end path\"";
        return false;
      }
      Span& span = spans_[i];
      if (parsed.record != span.record) {
        *error = vavo_path_ + ": the Excerpts entry names record " + std::to_string(parsed.record) +
                 " for excerpt " + std::to_string(i + 1) + ", the change log " +
                 std::to_string(span.record);
        return false;
      }
      span.orig_start = parsed.orig_start;
      span.orig_end = parsed.orig_end;
      span.utterance = parsed.utterance;
    }
  }
  return CheckTexts(error);
}

// The page edits labels as UTF-8 text: a label in another encoding would come back changed
// from a save, so such a file is refused rather than shown.
bool Session::CheckTexts(std::string* error) {
  for (const Span& span : spans_)
    for (const Seg& g : span.segs)
      if (!valid_utf8(g.label)) {
        *error = vavo_path_ + ": the label \"" + g.label +
                 "\" is not UTF-8 text, which is all that the page shows and saves";
        return false;
      }
  // The file can still be looked at and listened to; CheckAndWrite answers each save with this
  // text.
  if (const long line = line_with_long_label(vavo_path_))
    read_only_ = vavo_path_ + " line " + std::to_string(line) +
                 " holds a label of several words, of which a save would keep only the first; "
                 "saving is off";
  return true;
}

// The whole file becomes a single span, with no leading segment and no separators, so "notting" is
// an ordinary label here.
bool Session::LoadFile(const std::string& vavo, const std::string& audio, std::string* error) {
  std::lock_guard<std::mutex> library(library_mutex);
  database_mode_ = false;
  vavo_path_ = vavo;
  audio_file_ = audio;
  if (!StampOf(vavo_path_, &stamp_)) {
    *error = vavo_path_ + ": " + std::strerror(errno);
    return false;
  }
  Segment* raw = nullptr;
  if (ReadTierAndHeader(vavo_path_.c_str(), &raw, &header_) < 0) {
    *error = vavo_path_ + ": " + speechkit::ErrorText();
    return false;
  }
  TierPtr tier(raw);
  ms_per_unit_ = 3.0f;  // the vavo reader's default frame length
  if (const char* v = FindHeaderVal(header_, "MillisecondsPerFrame")) {
    char* end = nullptr;
    ms_per_unit_ = std::strtof(v, &end);
    if (end == v || !std::isfinite(ms_per_unit_) || ms_per_unit_ <= 0) {
      *error = vavo_path_ + ": MillisecondsPerFrame is not a positive number";
      return false;
    }
  }
  Span span;
  for (const Segment* s = tier->sl_next; s != nullptr; s = s->sl_next)
    span.segs.push_back({s->sl_label ? s->sl_label : "", s->sl_start, s->sl_end});
  if (span.segs.empty()) {
    *error = vavo_path_ + ": the file holds no segments";
    return false;
  }
  span.orig_start = span.segs.front().start;
  // The largest end and not the last one, so that segments out of order do not shorten the limit
  // that CheckAndWrite holds the save to.
  for (const Seg& g : span.segs) span.orig_end = std::max<long>(span.orig_end, g.end);
  span.utterance = vavo;
  spans_.push_back(std::move(span));
  return CheckTexts(error);
}

// At 3 ms per unit the margin is 100 units, at 10 ms it is 30. A single file is served whole and
// needs none.
long Session::MarginUnits() const {
  return database_mode_ ? std::lround(kMarginSeconds * 1000.0 / ms_per_unit_) : 0;
}

// Audio cuts the clip here and Describe reports the same value, so the two must keep using this
// one method. A span starting at 40 with a margin of 100 gets a clip from 0.
long Session::ClipStartOf(const Span& span) const {
  return database_mode_ ? std::max(0L, span.orig_start - MarginUnits()) : 0;
}

std::size_t Session::SegmentCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const Span& s : spans_) n += s.segs.size();
  return n;
}

std::string Session::Describe() {
  // Held throughout, so that the page sees the segments either before or after a save, never a
  // mixture.
  std::lock_guard<std::mutex> lock(mutex_);
  json spans = json::array();
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const Span& s = spans_[i];
    json segs = json::array();
    for (const Seg& g : s.segs)
      segs.push_back({{"label", g.label}, {"start", g.start}, {"end", g.end}});
    // Segment times count along the excerpt file, while origStart, origEnd and clipStart count
    // along the recording. With first 500, origStart 1200 and clipStart 1100, a segment starting
    // at 520 lies at 1220 in the recording, 120 units into the clip.
    spans.push_back({{"record", s.record},
                     {"utterance", s.utterance},
                     {"origStart", s.orig_start},
                     {"origEnd", s.orig_end},
                     {"first", s.segs.front().start},
                     {"clipStart", ClipStartOf(s)},
                     {"segments", segs}});
  }
  json out = {{"mode", database_mode_ ? "excerpts" : "file"},
              {"file", vavo_path_},
              {"msPerUnit", ms_per_unit_},
              {"maxLabel", database_mode_ ? kMaxIndexName : kMaxFileLabel},
              {"readOnly", read_only_},
              {"separator", database_mode_ ? kSeparator : ""},
              {"spans", spans}};
  // Labels were checked as UTF-8, but paths were not: a bad byte in one is replaced here, where
  // the default handling would throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Session::AudioPathOf(const Span& span) const {
  if (!database_mode_) return audio_file_;
  std::string stem = span.utterance;
  const std::size_t slash = stem.rfind('/');
  const std::size_t dot = stem.rfind('.');
  // Only a dot inside the last part of the path starts an extension: "a.b/c" and "a/.b" stay
  // whole, while "a/b.x" becomes "a/b".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) stem.erase(dot);
  if (!options_.audio_root.empty())
    stem = options_.audio_root + (stem.front() == '/' ? "" : "/") + stem;
  // The first extension with a regular file wins, and an empty result means that none was found.
  // For "/data/b.x" under the root "/mnt" the first try with "wav" is "/mnt/data/b.wav".
  for (const std::string& ext : options_.extensions) {
    const std::string candidate = stem + "." + ext;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return {};
}

// An empty wav means failure, with the reason in note. The span is copied so that mutex_ is free
// again before library_mutex is asked for; a save takes them in the opposite order, and holding
// both here could deadlock.
Clip Session::Audio(std::size_t n) {
  Span span;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n >= spans_.size()) return {{}, "no such span"};
    span = spans_[n];
  }
  Clip clip;
  if (database_mode_ && span.utterance.empty()) {
    clip.note = "the excerpt file does not name this span's utterance";
    return clip;
  }
  const std::string path = AudioPathOf(span);
  if (path.empty()) {
    std::string tried;
    for (const std::string& e : options_.extensions) tried += (tried.empty() ? "" : ",") + e;
    clip.note = "no audio file for " + span.utterance + " (extensions " + tried +
                (options_.audio_root.empty() ? "" : ", under " + options_.audio_root) + ")";
    return clip;
  }
  std::lock_guard<std::mutex> library(library_mutex);
  short* raw = nullptr;
  float rate = 0;
  const int count = WaveLoad(path.c_str(), &raw, &rate);
  if (count < 0) {
    clip.note = path + ": " + speechkit::ErrorText();
    return clip;
  }
  speechkit::CHeap<short> samples(raw);
  // Written as a negation so that a NaN rate is refused as well.
  if (!(rate >= 1 && rate <= 1e6)) {
    clip.note = path + ": unusable sampling rate";
    return clip;
  }
  // Samples per time unit: 16000 Hz at 3 ms gives 48, so a clip starting at unit 300 begins with
  // sample 14400.
  const double per_unit = rate * ms_per_unit_ / 1000.0;
  auto sample_at = [&](long units) {
    // Limited to the samples there are while still a double, since converting an oversized double
    // to long is undefined. A margin reaching past the recording's end is thus cut short.
    const double s = std::round(static_cast<double>(units) * per_unit);
    return static_cast<long>(std::clamp(s, 0.0, static_cast<double>(count)));
  };
  long first = 0, last = count;
  if (database_mode_) {
    first = sample_at(ClipStartOf(span));
    last = sample_at(span.orig_end + MarginUnits());
  }
  if (first >= last) {
    clip.note = path + ": the audio ends before the span begins";
    return clip;
  }
  clip.wav = MakeWav(samples.get() + first, static_cast<std::size_t>(last - first),
                     static_cast<int>(std::lround(rate)));
  return clip;
}

SaveResult Session::Save(const std::string& body) {
  // With exceptions off, bad JSON comes back as a discarded value. This method judges only the
  // shape of the request and answers 400; what the segments say is judged by CheckAndWrite.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("spans") || !doc["spans"].is_array())
    return {400,
            "malformed save: expected {\"spans\": [[{\"label\", \"start\", \"end\"}, ...], ...]}"};
  std::vector<std::vector<Seg>> edited;
  for (const json& span : doc["spans"]) {
    if (!span.is_array()) return {400, "malformed save: a span is not a list of segments"};
    std::vector<Seg> segs;
    for (const json& g : span) {
      if (!g.is_object() || !g.contains("label") || !g["label"].is_string() ||
          !g.contains("start") || !g["start"].is_number_integer() || !g.contains("end") ||
          !g["end"].is_number_integer())
        return {400, "malformed save: a segment needs a label and integer start and end"};
      // Read as long long first and narrowed only after the range check: cast straight to int,
      // 4294967296 would turn into 0.
      const auto start = g["start"].get<long long>(), end = g["end"].get<long long>();
      if (start < INT32_MIN || start > INT32_MAX || end < INT32_MIN || end > INT32_MAX)
        return {400, "malformed save: a segment time is out of range"};
      segs.push_back(
          {g["label"].get<std::string>(), static_cast<int>(start), static_cast<int>(end)});
    }
    edited.push_back(std::move(segs));
  }
  return CheckAndWrite(edited);
}

// First compares the edit with the spans in memory under mutex_, then writes under the save and
// library locks. spans_ and stamp_ change only after the final rename, so after a failed save they
// still describe the file on disk.
SaveResult Session::CheckAndWrite(const std::vector<std::vector<Seg>>& edited) {
  if (!read_only_.empty()) return {409, read_only_};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (edited.size() != spans_.size())
      return {409, "the save holds " + std::to_string(edited.size()) + " spans, the file " +
                       std::to_string(spans_.size())};
    const std::size_t max_label = database_mode_ ? kMaxIndexName : kMaxFileLabel;
    for (std::size_t i = 0; i < edited.size(); ++i) {
      const std::vector<Seg>& segs = edited[i];
      const Span& was = spans_[i];
      const std::string where = "excerpt " + std::to_string(i + 1);
      if (segs.empty()) return {409, where + " holds no segments"};
      for (std::size_t k = 0; k < segs.size(); ++k) {
        const Seg& g = segs[k];
        const std::string at = where + ", segment " + std::to_string(k + 1);
        // This label contains a space, which ValidLabel would refuse; a single file may hold it
        // and must remain savable.
        const bool kept_blank = !database_mode_ && g.label == "<no label>";
        if (!kept_blank && !ValidLabel(g.label, max_label, database_mode_))
          return {409, at + ": the label must be 1 to " + std::to_string(max_label) +
                           " characters without spaces" +
                           (database_mode_ ? ", and not \"notting\"" : "")};
      }
      // The same span rules as labsync's check (gaps allowed in a single vavo file), on the
      // segments in the order the page sent them.
      std::vector<Segment> chain(segs.size());
      // The links point into the vector, which has its full size from the start so that they stay
      // valid. The labels are borrowed from edited and must not be freed through the chain.
      for (std::size_t k = 0; k < segs.size(); ++k) {
        chain[k].sl_label = const_cast<char*>(segs[k].label.c_str());
        chain[k].sl_start = segs[k].start;
        chain[k].sl_end = segs[k].end;
        chain[k].sl_prev = k > 0 ? &chain[k - 1] : nullptr;
        chain[k].sl_next = k + 1 < segs.size() ? &chain[k + 1] : nullptr;
      }
      int position = 0;
      const int fault =
          Check_Span(&chain.front(), &chain.back(), database_mode_ ? 0 : 1, &position);
      if (fault != SPAN_SOUND)
        return {409,
                where + ", segment " + std::to_string(position) + " " + Span_Fault_Text(fault)};
      // In a single file only the start is fixed. Its end may move back but not past orig_end:
      // with a file ending at 500, 480 is accepted and 520 refused.
      if (segs.front().start != was.segs.front().start ||
          (database_mode_ && segs.back().end != was.segs.back().end))
        return {409, where + ": the span's outer boundaries cannot move"};
      if (!database_mode_ && segs.back().end > was.orig_end)
        return {409, where + ": segments past the end of the file"};
    }
  }

  // Both locks are held until the return, so saves run one after the other and audio requests wait
  // for them. stamp_ is compared and renewed under them: a second save that waited here is
  // measured against the file the first one wrote.
  std::lock_guard<std::mutex> one_save(save_mutex_);
  std::lock_guard<std::mutex> library(library_mutex);
  Stamp now;
  // A file that has vanished counts as changed too.
  if (!StampOf(vavo_path_, &now) || !(now == stamp_))
    return {409, vavo_path_ +
                     " changed on disk since labview read it; nothing saved (restart "
                     "labview to see the file as it is)"};

  const bool update = database_mode_;
  if (update && Begin_Database_Update(dbname_.c_str()) < 0)
    return {500, "cannot lock the database " + dbname_ + ": " + speechkit::ErrorText()};
  // Aborting is also how a successful save ends its update, since nothing in the database was
  // changed.
  auto end_update = [&] {
    if (update && Database_Update_In_Progress()) Abort_Database_Update();
  };

  TierPtr tier(NewTier());
  bool built = tier != nullptr;
  // Rebuilds the file's order: the leading segment, then each span followed by its separator.
  // Leading segment and separators come from memory and not from the page, so an edit cannot move
  // them.
  if (built && database_mode_) {
    built = AddSegment(tier.get(), leading_.start, leading_.end, leading_.label.c_str()) == 1;
    for (std::size_t i = 0; built && i < edited.size(); ++i) {
      for (const Seg& g : edited[i])
        built = built && AddSegment(tier.get(), g.start, g.end, g.label.c_str()) == 1;
      const Seg& sep = spans_[i].separator;
      built = built && AddSegment(tier.get(), sep.start, sep.end, sep.label.c_str()) == 1;
    }
  } else if (built) {
    for (const Seg& g : edited[0])
      built = built && AddSegment(tier.get(), g.start, g.end, g.label.c_str()) == 1;
  }
  if (!built) {
    end_update();
    return {500, "out of memory"};
  }

  // In the same folder as the file it replaces, hence on the same file system, which the rename
  // below needs in order to swap the two in one step.
  const std::string temporary = vavo_path_ + ".labview-tmp";
  const std::string backup = vavo_path_ + ".bak";
  // Callers put the reason together before the call, so the removal here cannot overwrite errno or
  // the library's error text first.
  auto fail = [&](int status, const std::string& why) {
    std::remove(temporary.c_str());
    end_update();
    return SaveResult{status, why + "; nothing saved"};
  };
  if (WriteTierAndHeader(temporary.c_str(), tier.get(), header_) < 0)
    return fail(500, temporary + ": " + speechkit::ErrorText());
  // The contents must be on disk before the rename; after a power failure the name could otherwise
  // lead to an empty or partial file.
  if (!sync_path(temporary, false)) return fail(500, temporary + ": " + std::strerror(errno));
  if (database_mode_) {
    const std::string refusal = labsync_refusal(temporary, log_path_);
    if (!refusal.empty()) return fail(409, refusal);
  }
  std::error_code ec;
  // The copy gets its own temporary name, so that a failure halfway leaves the previous backup
  // whole.
  const std::string backup_tmp = backup + ".labview-tmp";
  std::filesystem::copy_file(vavo_path_, backup_tmp,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || !sync_path(backup_tmp, false) || std::rename(backup_tmp.c_str(), backup.c_str()) != 0) {
    std::remove(backup_tmp.c_str());
    return fail(500, backup + ": " + (ec ? ec.message() : std::strerror(errno)));
  }
  if (std::rename(temporary.c_str(), vavo_path_.c_str()) != 0)
    return fail(500, vavo_path_ + ": " + std::strerror(errno));
  // Makes the rename itself last through a crash. The new file is already in place by now, so the
  // result does not change the reply.
  sync_path(directory_of(vavo_path_), true);
  end_update();

  std::lock_guard<std::mutex> lock(mutex_);
  // Without the new stamp the next save would take labview's own write for a foreign change and be
  // refused.
  StampOf(vavo_path_, &stamp_);
  // Only the segments are replaced; separators, records and places in the recording stay as
  // loaded, so the clips do not shift after a save.
  for (std::size_t i = 0; i < edited.size(); ++i) spans_[i].segs = edited[i];
  std::size_t count = 0;
  for (const auto& s : edited) count += s.size();
  return {200, "saved " + std::to_string(count) + " segments to " + vavo_path_ +
                   (database_mode_ ? "; run labsync " + dbname_ + " to merge them" : "")};
}

}  // namespace labview
