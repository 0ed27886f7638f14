// Tiers (doubly linked segment lists behind a "HEAD" node) and the vavo files that hold them.
#include "tier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "errorstr.h"
#include "plumbing.hh"
#include "strarray.h"

namespace {

constexpr const char* kMallocFailed = "malloc failed";
constexpr const char* kFormatError = "vavo file format error";
constexpr char kNoLabel[] = "<no label>";
constexpr float kDefaultFrameLength = 3.0f;
constexpr double kNearestLimit = 1000000.0;
constexpr double kFarSidePenalty = 0.1;
// Longest body line, newline not counted.
constexpr std::size_t kMaxBodyLine = 1023;

char* copy_label(const char* text, std::size_t length) {
  return speechkit::CopyWithNul(text, length);
}

Segment* NewSegment() {
  errno = 0;
  Segment* node = static_cast<Segment*>(std::malloc(sizeof(Segment)));
  if (node == nullptr) {
    SetErrorString(kMallocFailed);
    return nullptr;
  }
  *node = {nullptr, -1, -1, nullptr, nullptr};
  return node;
}

void FreeSegment(Segment* node) {
  std::free(node->sl_label);
  std::free(node);
}

void InsertSegment(Segment* after, Segment* node) {
  if (after->sl_next != nullptr) {
    node->sl_next = after->sl_next;
    after->sl_next->sl_prev = node;
  }
  after->sl_next = node;
  node->sl_prev = after;
}

// A fresh unlinked node holding the two frames and a copy of the label of length characters
// (none for a null label), or null with ErrorString set.
Segment* make_segment(int first, int last, const char* label, std::size_t length) {
  Segment* node = NewSegment();
  if (node == nullptr) return nullptr;
  if (label != nullptr) {
    node->sl_label = copy_label(label, length);
    if (node->sl_label == nullptr) {
      FreeSegment(node);
      return nullptr;
    }
  }
  node->sl_start = first;
  node->sl_end = last;
  return node;
}

using speechkit::FileGuard;
struct ReleaseHeader {
  void operator()(HeaderEntry* h) const noexcept { FreeHeader(h); }
};
struct ReleaseTier {
  void operator()(Segment* t) const noexcept { FreeTier(t); }
};

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const char* skip_white(const char* p) {
  while (is_white(*p)) ++p;
  return p;
}

// Reads an optionally signed decimal number after optional white space, as "%d" does, but
// refuses one outside the range of int.
bool parse_frame(const char*& p, int* frame) {
  const char* s = skip_white(p);
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (*s < '0' || *s > '9') return false;
  long long magnitude = 0;
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  for (; *s >= '0' && *s <= '9'; ++s) {
    magnitude = magnitude * 10 + (*s - '0');
    if (magnitude > limit) return false;
  }
  *frame = static_cast<int>(negative ? -magnitude : magnitude);
  p = s;
  return true;
}

// One body line: two frames, then the first word as the label ("<no label>" when there is
// none). The label is cut out of line in place.
bool parse_segment(char* line, int* first, int* last, const char** label, std::size_t* length) {
  const char* p = line;
  if (!parse_frame(p, first) || !parse_frame(p, last)) return false;
  char* word = line + (skip_white(p) - line);
  if (*word == '\0') {
    *label = kNoLabel;
    *length = sizeof kNoLabel - 1;
    return true;
  }
  char* end = word;
  while (*end != '\0' && !is_white(*end)) ++end;
  *end = '\0';
  *label = word;
  *length = static_cast<std::size_t>(end - word);
  return true;
}

enum class BodyLine { kRead, kEnd, kTooLong, kReadError };

// Reads one body line without its newline into line (room for kMaxBodyLine characters and the
// NUL). The caller holds the stream's lock.
BodyLine read_body_line(FILE* stream, char* line) {
  std::size_t n = 0;
  int c = EOF;
  while ((c = getc_unlocked(stream)) != EOF && c != '\n') {
    if (n == kMaxBodyLine) return BodyLine::kTooLong;
    line[n++] = static_cast<char>(c);
  }
  if (c == EOF) {
    if (std::ferror(stream)) return BodyLine::kReadError;
    if (n == 0) return BodyLine::kEnd;
  }
  line[n] = '\0';
  return BodyLine::kRead;
}

// Sorts the segments after the head by first frame, segments of equal start keeping their
// order: a merge sort of the list in place (no allocation, n log n steps), then the back links.
void sort_segments(Segment* head) {
  Segment* list = head->sl_next;
  for (std::size_t width = 1;; width *= 2) {
    Segment* merged = nullptr;
    Segment** tail = &merged;
    std::size_t merges = 0;
    while (list != nullptr) {
      ++merges;
      Segment* left = list;
      Segment* right = left;
      std::size_t left_size = 0;
      while (right != nullptr && left_size < width) {
        right = right->sl_next;
        ++left_size;
      }
      std::size_t right_size = width;
      // The earlier run wins ties, which keeps segments of equal start in file order.
      while (left_size > 0 || (right_size > 0 && right != nullptr)) {
        Segment** from;
        if (left_size == 0) {
          from = &right;
        } else if (right_size == 0 || right == nullptr) {
          from = &left;
        } else {
          from = right->sl_start < left->sl_start ? &right : &left;
        }
        Segment* taken = *from;
        *from = taken->sl_next;
        if (from == &left) {
          --left_size;
        } else {
          --right_size;
        }
        *tail = taken;
        tail = &taken->sl_next;
      }
      list = right;
    }
    *tail = nullptr;
    list = merged;
    if (merges <= 1) break;
  }
  head->sl_next = list;
  Segment* previous = head;
  for (Segment* s = list; s != nullptr; s = s->sl_next) {
    s->sl_prev = previous;
    previous = s;
  }
}

// Reads the segment lines after the header into tier. Returns 1, or -1 with ErrorString set.
int read_body(FILE* stream, Segment* tier) {
  char line[kMaxBodyLine + 1];
  // Each segment goes after the last one whose first frame is not greater than its own, as
  // AddSegment puts it: that is a stable sort by first frame. The lines are appended in file
  // order and sorted once at the end when any came out of order, instead of a scan from the
  // head for every such line.
  Segment* tail = tier;
  bool in_order = true;
  flockfile(stream);
  int result = 1;
  for (;;) {
    errno = 0;
    BodyLine got = read_body_line(stream, line);
    if (got == BodyLine::kEnd) break;
    if (got == BodyLine::kReadError) {
      SetErrorString("read failed");
      result = -1;
      break;
    }
    int first = 0;
    int last = 0;
    const char* label = nullptr;
    std::size_t length = 0;
    if (got == BodyLine::kTooLong || !parse_segment(line, &first, &last, &label, &length)) {
      errno = 0;
      ErrorString = kFormatError;
      result = -1;
      break;
    }
    Segment* node = make_segment(first, last, label, length);
    if (node == nullptr) {
      result = -1;
      break;
    }
    if (tail != tier && tail->sl_start > first) in_order = false;
    InsertSegment(tail, node);
    tail = node;
  }
  funlockfile(stream);
  if (result == 1 && !in_order) sort_segments(tier);
  return result;
}

}  // namespace

int ReadTier(const char* path, Segment** tier, float* frame_length) {
  Segment* read = nullptr;
  HeaderEntry* header = nullptr;
  errno = 0;
  if (ReadTierAndHeader(path, &read, &header) != 1) {
    SetErrorString("Read Segment List failed");
    return -1;
  }
  const char* value = FindHeaderVal(header, "MillisecondsPerFrame");
  *frame_length = value != nullptr ? static_cast<float>(std::atof(value)) : kDefaultFrameLength;
  FreeHeader(header);
  *tier = read;
  return 1;
}

int ReadTierAndHeader(const char* path, Segment** tier, HeaderEntry** header) {
  errno = 0;
  FileGuard file(std::fopen(path, "r"));
  if (!file) {
    SetErrorString("fopen failed");
    return -1;
  }
  errno = 0;
  std::unique_ptr<HeaderEntry, ReleaseHeader> read_header(ReadHeader(file.get()));
  if (!read_header) {
    SetErrorString("Not a Vavo file");
    return -1;
  }
  errno = 0;
  std::unique_ptr<Segment, ReleaseTier> read_tier(NewTier());
  if (!read_tier) {
    SetErrorString("not a vavo file");
    return -1;
  }
  if (read_body(file.get(), read_tier.get()) != 1) return -1;
  file.reset();
  *tier = read_tier.release();
  *header = read_header.release();
  return 1;
}

int WriteTier(const char* path, const Segment* tier, float frame_length) {
  char** values = FloatArray2StrArray(&frame_length, 1);
  if (values == nullptr) return -1;
  char keyword[] = "MillisecondsPerFrame";
  HeaderEntry header[2] = {{keyword, 1, values}, {nullptr, 0, nullptr}};
  const int result = WriteTierAndHeader(path, tier, header);
  FreeStrArray(values, 1);
  return result;
}

int WriteTierAndHeader(const char* path, const Segment* tier, const HeaderEntry* header) {
  // A failed write takes back the file only when this call created it: a file that was there
  // before, or a device such as /dev/full, is never removed.
  errno = 0;
  bool created = false;
  const int fd = speechkit::OpenForWriting(path, 0200, &created);
  if (fd < 0) return speechkit::fail_with(-1, "open failed");
  speechkit::OwnedFd descriptor(fd);
  speechkit::CreatedFileGuard made(path, fd, created);
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  errno = 0;
  FileGuard file(fdopen(fd, "w"));
  if (!file) return speechkit::fail_with(-1, "fdopen failed");
  descriptor.Release();  // the stream owns it now
  if (WriteHeader(file.get(), header) != 1) return -1;
  for (const Segment* s = tier != nullptr ? tier->sl_next : nullptr; s != nullptr; s = s->sl_next) {
    // The reader gives a line of two numbers the label "<no label>", and would read that label
    // back as "<no" if it were written out; so such a segment, and one without any label, is
    // written as the two numbers alone.
    const bool unlabelled = s->sl_label == nullptr || std::strcmp(s->sl_label, kNoLabel) == 0;
    errno = 0;
    const int written =
        unlabelled ? std::fprintf(file.get(), "%d %d\n", s->sl_start, s->sl_end)
                   : std::fprintf(file.get(), "%d %d %s\n", s->sl_start, s->sl_end, s->sl_label);
    if (written < 0) {
      SetErrorString("fprintf failed");
      return -1;
    }
  }
  // Everything must have reached the file before it gets its final permissions: a failed
  // flush is a failed close and leaves them alone.
  errno = 0;
  if (std::fflush(file.get()) != 0) {
    SetErrorString("fclose failed");
    return -1;
  }
  // The finished file gets the ordinary permissions of a new file, whatever it had before; a
  // device or FIFO written to keeps its own. Reading the creation mask means setting it; it is
  // put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  // Through the open descriptor, so that the permissions land on the file just written even if
  // its name is pointed elsewhere meanwhile.
  errno = 0;
  if (regular && fchmod(fd, 0666 & ~mask) != 0) {
    SetErrorString("chmod failed");
    return -1;
  }
  errno = 0;
  if (std::fclose(file.release()) != 0) {
    SetErrorString("fclose failed");
    return -1;
  }
  made.Keep();
  return 1;
}

Segment* NewTier(void) {
  Segment* head = NewSegment();
  if (head == nullptr) return nullptr;
  if (LabelSegment(head, "HEAD") != 1) {
    FreeSegment(head);
    return nullptr;
  }
  return head;
}

void FreeTier(Segment* tier) {
  while (tier != nullptr) {
    Segment* next = tier->sl_next;
    FreeSegment(tier);
    tier = next;
  }
}

int AddSegment(Segment* tier, int first, int last, const char* label) {
  Segment* node = make_segment(first, last, label, label != nullptr ? std::strlen(label) : 0);
  if (node == nullptr) return -1;
  InsertSegment(FindSegment(tier, first), node);
  return 1;
}

void DeleteSegment(Segment* node) {
  if (node == nullptr || node->sl_prev == nullptr) return;  // the head stays
  node->sl_prev->sl_next = node->sl_next;
  if (node->sl_next != nullptr) node->sl_next->sl_prev = node->sl_prev;
  FreeSegment(node);
}

int LabelSegment(Segment* node, const char* label) {
  // The copy is made first, so that a failure keeps the old label.
  if (label == nullptr) label = "";
  char* copy = copy_label(label, std::strlen(label));
  if (copy == nullptr) return -1;
  std::free(node->sl_label);
  node->sl_label = copy;
  return 1;
}

Segment* FindSegment(Segment* tier, int frame) {
  Segment* node = tier;
  while (node->sl_next != nullptr && node->sl_next->sl_start <= frame) node = node->sl_next;
  return node;
}

Segment* FindLastSegment(Segment* tier) {
  if (tier == nullptr || tier->sl_next == nullptr) return nullptr;
  Segment* node = tier->sl_next;
  while (node->sl_next != nullptr) node = node->sl_next;
  return node;
}

Segment* FindNearestSegment(Segment* tier, int frame) {
  if (tier == nullptr || tier->sl_next == nullptr) return nullptr;
  double best = kNearestLimit;
  Segment* result = nullptr;
  const long long t = frame;
  for (Segment* s = tier->sl_next; s != nullptr; s = s->sl_next) {
    double to_start = static_cast<double>(t > s->sl_start ? t - s->sl_start : s->sl_start - t);
    if (t < s->sl_start) to_start += kFarSidePenalty;
    if (to_start <= best) {
      best = to_start;
      result = s;
    }
    double to_end = static_cast<double>(t > s->sl_end ? t - s->sl_end : s->sl_end - t);
    if (t > s->sl_end) to_end += kFarSidePenalty;
    if (to_end <= best) {
      best = to_end;
      result = s;
    }
  }
  return result;
}

Segment* TierHead(Segment* node) {
  if (node == nullptr) return nullptr;
  while (node->sl_prev != nullptr) node = node->sl_prev;
  return node;
}
