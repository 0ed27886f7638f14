// labview's model of what it shows and saves: the spans of an excerpt file (or the one span of
// a single vavo file) with their segments, where each span's audio lies, and the save that
// checks an edited set of segments and writes the file back.
#ifndef SRC_BIN_LABVIEW_SESSION_H_
#define SRC_BIN_LABVIEW_SESSION_H_

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "headtext.h"

namespace labview {

struct Seg {
  std::string label;
  int start = 0;  // in the file's time units
  int end = 0;
};

struct Span {
  int record = -1;        // the centre record (from the change log or the header), -1 unknown
  long orig_start = 0;    // first time of the span in the utterance (database units)
  long orig_end = 0;      // last time of the span in the utterance
  std::string utterance;  // the utterance's stored label path, empty when unknown
  std::vector<Seg> segs;  // the segments as shown and as last saved
  Seg separator;          // the segment that closes the span in an excerpt file
};

// What the page asks of an audio clip: the 16-bit WAV bytes, or why there are none.
struct Clip {
  std::string wav;
  std::string note;  // empty when wav holds the clip
};

struct SaveResult {
  int status = 200;  // HTTP status: 200 saved, 400 malformed, 409 refused, 500 failed
  std::string message;
};

struct Options {
  std::string audio_root;                                             // -a, empty for none
  std::vector<std::string> extensions{"wav", "sph", "flac", "aiff"};  // -e
};

class Session {
 public:
  // Reads dbname.vavo and dbname.log, the excerpt pair of the database dbname. Returns false
  // with *error set ("dbname.vavo: why") when either cannot be read or they do not fit together.
  bool LoadExcerpts(const std::string& dbname, const Options& options, std::string* error);
  // Reads one vavo file shown with the audio file audio.
  bool LoadFile(const std::string& vavo, const std::string& audio, std::string* error);

  // The spans, their segments and the time mapping for the page, as JSON text.
  std::string Describe();
  // The audio of span n (0-based): the span with a margin each side, as 16-bit WAV.
  Clip Audio(std::size_t n);
  // Checks the page's JSON body and, when it passes, writes the file (see session.cc).
  SaveResult Save(const std::string& body);

  std::size_t SegmentCount();
  const std::string& vavo_path() const { return vavo_path_; }

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_ns = 0;
    long mtime_s = 0;
    bool operator==(const Stamp&) const = default;
  };
  static bool StampOf(const std::string& path, Stamp* stamp);
  std::string AudioPathOf(const Span& span) const;
  long ClipStartOf(const Span& span) const;
  long MarginUnits() const;
  SaveResult CheckAndWrite(const std::vector<std::vector<Seg>>& edited);

  bool CheckTexts(std::string* error);

  bool database_mode_ = false;
  std::string read_only_;  // why saving is off, empty when it is on
  std::string dbname_, vavo_path_, log_path_, audio_file_;
  Options options_;
  HeaderEntry* header_ = nullptr;  // the excerpt file's header, written back unchanged
  float ms_per_unit_ = 1.0f;
  Seg leading_;  // the excerpt file's leading segment
  std::vector<Span> spans_;
  Stamp stamp_;            // the vavo file as last read or written
  std::mutex mutex_;       // guards spans_ and stamp_
  std::mutex save_mutex_;  // one save at a time within the process

 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
};

// The file-name extensions of -e: a comma-separated list of non-empty names without '/'.
bool ParseExtensions(const std::string& text, std::vector<std::string>* out);

// A label that a vavo file (and the phoneme index) keeps as it is: 1 to max_bytes bytes, none
// of them white space or a control character, and, where the file holds excerpts (separators
// true), not the separator "notting".
bool ValidLabel(const std::string& label, std::size_t max_bytes, bool separators);

// 16-bit mono PCM WAV bytes of samples at rate.
std::string MakeWav(const short* samples, std::size_t count, int rate);

}  // namespace labview

#endif  // SRC_BIN_LABVIEW_SESSION_H_
