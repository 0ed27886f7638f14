// Keyword headers: reading, writing, lookup and release.
#include "headtext.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errorstr.h"
#include "strarray.h"

namespace {

constexpr const char* kMallocFailed = "malloc failed";
constexpr const char* kMallocFaild = "malloc faild";
constexpr const char* kReallocFailed = "realloc failed";
constexpr const char* kEndOfFile = "end of file";
constexpr const char* kReadFailed = "read failed";
constexpr const char* kEndInsideHeader = "input ends before END OF HEADER";
constexpr const char* kEndInsideBlock = "input ends inside a Begin block";
constexpr const char* kBeginFirst = "Begin block before any keyword";
constexpr std::size_t kFirstLineBytes = 1024;

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char* copy_text(const char* text) {
  const std::size_t length = std::strlen(text);
  errno = 0;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    SetErrorString(kMallocFailed);
    return nullptr;
  }
  std::memcpy(copy, text, length + 1);
  return copy;
}

// One line buffer reused for every line of a header. It grows by doubling, so a line of any
// length costs linear time; the texts kept from it are exact-size copies.
struct LineBuffer {
  char* data = nullptr;
  std::size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }

  bool reserve(std::size_t wanted) {
    if (wanted <= capacity) return true;
    if (data == nullptr) {
      errno = 0;
      data = static_cast<char*>(std::malloc(kFirstLineBytes));
      if (data == nullptr) {
        SetErrorString(kMallocFailed);
        return false;
      }
      capacity = kFirstLineBytes;
      return reserve(wanted);
    }
    std::size_t grown = capacity;
    while (grown < wanted) grown *= 2;
    errno = 0;
    char* bigger = static_cast<char*>(std::realloc(data, grown));
    if (bigger == nullptr) {
      SetErrorString(kReallocFailed);
      return false;
    }
    data = bigger;
    capacity = grown;
    return true;
  }
};

enum class Line { kRead, kEnd, kFailed };

class StreamLock {
 public:
  explicit StreamLock(FILE* stream) : stream_(stream) { flockfile(stream_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
  ~StreamLock() { funlockfile(stream_); }

 private:
  FILE* stream_;
};

// Reads one whole line, newline included when it has one, into line as a NUL-terminated text.
// kEnd when the input ends before any character; kFailed with ErrorString set on a read error
// or when the buffer cannot grow.
Line GetLine(FILE* stream, LineBuffer& line) {
  std::size_t length = 0;
  int c = EOF;
  {
    StreamLock lock(stream);
    errno = 0;
    while ((c = getc_unlocked(stream)) != EOF) {
      if (!line.reserve(length + 2)) return Line::kFailed;
      line.data[length++] = static_cast<char>(c);
      if (c == '\n') break;
    }
  }
  if (c == EOF && std::ferror(stream)) {
    SetErrorString(kReadFailed);
    return Line::kFailed;
  }
  if (length == 0) return Line::kEnd;
  line.data[length] = '\0';
  return Line::kRead;
}

// Trims white space from both ends in place and returns the first kept character.
char* CleanStr(char* text) {
  while (is_white(*text)) ++text;
  char* end = text + std::strlen(text);
  while (end > text && is_white(end[-1])) --end;
  *end = '\0';
  return text;
}

// Splits a line at its first colon into a trimmed keyword part and a trimmed value part; a line
// without a colon is all keyword and gets a null value.
void SplitLine(char* line, char** keyword, char** value) {
  char* colon = std::strchr(line, ':');
  if (colon == nullptr) {
    *keyword = CleanStr(line);
    *value = nullptr;
    return;
  }
  *colon = '\0';
  *keyword = CleanStr(line);
  *value = CleanStr(colon + 1);
}

// Releases the first n entries of a header still being built, then its vector.
void ErrorFreeHeader(HeaderEntry* entries, std::size_t n) {
  if (entries == nullptr) return;
  for (std::size_t i = 0; i < n; ++i) {
    std::free(entries[i].keyword);
    FreeStrArray(entries[i].values, entries[i].values != nullptr ? entries[i].count : 0);
  }
  std::free(entries);
}

// Reads the lines of a Begin block up to its End line; each trimmed line is one value. Returns
// the array with its count stored, or null with ErrorString set and nothing left allocated.
char** ReadArrayData(FILE* stream, LineBuffer& line, int* count) {
  std::size_t capacity = 1;
  std::size_t n = 0;
  errno = 0;
  char** values = static_cast<char**>(std::malloc(sizeof(char*)));
  if (values == nullptr) {
    SetErrorString(kMallocFaild);
    return nullptr;
  }
  auto fail = [&]() -> char** {
    FreeStrArray(values, static_cast<int>(n));
    return nullptr;
  };
  for (;;) {
    Line got = GetLine(stream, line);
    if (got == Line::kFailed) return fail();
    if (got == Line::kEnd) {
      ErrorString = kEndInsideBlock;
      return fail();
    }
    char* text = CleanStr(line.data);
    if (std::strcmp(text, "End") == 0) {
      *count = static_cast<int>(n);
      return values;
    }
    if (n == capacity) {
      errno = 0;
      char** bigger = nullptr;
      if (capacity <= static_cast<std::size_t>(INT_MAX) / 2) {
        bigger = static_cast<char**>(std::realloc(values, 2 * capacity * sizeof(char*)));
      }
      if (bigger == nullptr) {
        SetErrorString(kReallocFailed);
        return fail();
      }
      values = bigger;
      capacity *= 2;
    }
    values[n] = copy_text(text);
    if (values[n] == nullptr) return fail();
    ++n;
  }
}

// The entry vector of a header being read. It owns every entry until release() hands the
// finished header, with its end mark, to the caller.
class HeaderBuilder {
 public:
  HeaderBuilder() = default;
  HeaderBuilder(const HeaderBuilder&) = delete;
  HeaderBuilder& operator=(const HeaderBuilder&) = delete;
  ~HeaderBuilder() { ErrorFreeHeader(entries_, count_); }

  bool start() {
    errno = 0;
    entries_ = static_cast<HeaderEntry*>(std::malloc(sizeof(HeaderEntry)));
    if (entries_ == nullptr) {
      SetErrorString(kMallocFailed);
      return false;
    }
    capacity_ = 1;
    return true;
  }

  // Makes room for one more entry and the end mark after it.
  bool make_room() {
    if (count_ + 2 <= capacity_) return true;
    std::size_t grown = capacity_ * 2;
    errno = 0;
    HeaderEntry* bigger = nullptr;
    if (grown <= static_cast<std::size_t>(INT_MAX)) {
      bigger = static_cast<HeaderEntry*>(std::realloc(entries_, grown * sizeof(HeaderEntry)));
    }
    if (bigger == nullptr) {
      SetErrorString(kReallocFailed);
      return false;
    }
    entries_ = bigger;
    capacity_ = grown;
    return true;
  }

  std::size_t size() const { return count_; }
  HeaderEntry& last() { return entries_[count_ - 1]; }
  void add(char* keyword, int count, char** values) {
    entries_[count_++] = {keyword, count, values};
  }

  HeaderEntry* release() {
    entries_[count_] = {nullptr, 0, nullptr};
    HeaderEntry* done = entries_;
    entries_ = nullptr;
    count_ = 0;
    return done;
  }

 private:
  HeaderEntry* entries_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

const HeaderEntry* find_entry(const HeaderEntry* header, const char* keyword) {
  if (header == nullptr || keyword == nullptr) return nullptr;
  for (const HeaderEntry* e = header; e->keyword != nullptr; ++e) {
    if (strcasecmp(e->keyword, keyword) == 0) return e;
  }
  return nullptr;
}

bool put(FILE* stream, const char* text) {
  errno = 0;
  if (std::fputs(text != nullptr ? text : "", stream) >= 0) return true;
  SetErrorString(kEndOfFile);
  return false;
}

}  // namespace

HeaderEntry* ReadHeader(FILE* stream) {
  HeaderBuilder header;
  if (!header.start()) return nullptr;
  LineBuffer line;
  for (;;) {
    Line got = GetLine(stream, line);
    if (got == Line::kFailed) return nullptr;
    if (got == Line::kEnd) {
      ErrorString = kEndInsideHeader;
      return nullptr;
    }
    char* keyword = nullptr;
    char* value = nullptr;
    SplitLine(line.data, &keyword, &value);
    if (std::strcmp(keyword, "NIST_1A") == 0) return nullptr;  // a SPHERE file
    if (std::strcmp(keyword, "END OF HEADER") == 0) return header.release();
    if (std::strcmp(keyword, "Begin") == 0) {
      // The text after a colon on a Begin line carries no meaning.
      if (header.size() == 0) {
        ErrorString = kBeginFirst;
        return nullptr;
      }
      int count = 0;
      char** values = ReadArrayData(stream, line, &count);
      if (values == nullptr) return nullptr;
      HeaderEntry& owner = header.last();
      FreeStrArray(owner.values, owner.values != nullptr ? owner.count : 0);
      owner.values = values;
      owner.count = count;
      continue;
    }
    if (!header.make_room()) return nullptr;
    char* kept = copy_text(keyword);
    if (kept == nullptr) return nullptr;
    char** values = nullptr;
    if (value != nullptr) {
      values = Str2StrArray(value);
      if (values == nullptr) {
        std::free(kept);
        return nullptr;
      }
    }
    header.add(kept, values != nullptr ? 1 : 0, values);
  }
}

int WriteHeader(FILE* stream, const HeaderEntry* header) {
  for (const HeaderEntry* e = header; e != nullptr && e->keyword != nullptr; ++e) {
    // An entry without values is written as its bare keyword, so that it reads back the same.
    if (e->values == nullptr) {
      if (!put(stream, e->keyword) || !put(stream, "\n")) return -1;
      continue;
    }
    if (!put(stream, e->keyword) || !put(stream, ":")) return -1;
    if (e->count == 1) {
      if (!put(stream, " ") || !put(stream, e->values[0]) || !put(stream, "\n")) return -1;
      continue;
    }
    if (!put(stream, "\nBegin\n")) return -1;
    for (int i = 0; i < e->count; ++i) {
      if (!put(stream, e->values[i]) || !put(stream, "\n")) return -1;
    }
    if (!put(stream, "End\n")) return -1;
  }
  return put(stream, "END OF HEADER\n") ? 1 : -1;
}

void FreeHeader(HeaderEntry* header) {
  if (header == nullptr) return;
  std::size_t n = 0;
  while (header[n].keyword != nullptr) ++n;
  ErrorFreeHeader(header, n);
}

char* FindHeaderVal(const HeaderEntry* header, const char* keyword) {
  const HeaderEntry* e = find_entry(header, keyword);
  if (e == nullptr || e->values == nullptr || e->count < 1) return nullptr;
  return e->values[0];
}

char** GetValueArray(const HeaderEntry* header, const char* keyword, int* count) {
  const HeaderEntry* e = find_entry(header, keyword);
  if (e == nullptr) return nullptr;
  *count = e->values != nullptr ? e->count : 0;
  return e->values;
}
