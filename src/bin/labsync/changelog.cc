// labsync's change log: its header, its name lists, and its check against the excerpt file.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "c_boundary.hh"
#include "dbcheck.h"
#include "lab_sync.h"
#include "sync_common.hh"

using namespace labsync;

namespace labsync {

// Skips leading white space and collects one word, keeping at most limit + 1 characters while
// still consuming the rest. That extra character is how callers notice an overlong word: with
// limit 3, "abcdef" comes back as "abcd", whose size exceeds the limit. False means the input
// ended before any word began.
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

// Takes one whole word whatever its contents, so after kNotInteger the next call starts at the
// following word. A single sign is allowed ("+7" gives 7, a lone "-" is refused), and *value is
// written only for kRead.
Number next_number(FILE* log, int* value) {
  std::string word;
  if (!next_word(log, word, kMaxNumberToken)) return Number::kEnd;
  std::size_t digits = (word[0] == '+' || word[0] == '-') ? 1 : 0;
  if (word.size() > kMaxNumberToken || digits == word.size()) return Number::kNotInteger;
  for (std::size_t i = digits; i < word.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(word[i]))) return Number::kNotInteger;
  }
  // strtoll reports overflow through errno, so a value left by an earlier call would make a good
  // number look out of range.
  errno = 0;
  long long v = std::strtoll(word.c_str(), nullptr, 10);
  if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return Number::kNotInteger;
  *value = static_cast<int>(v);
  return Number::kRead;
}

}  // namespace labsync

namespace {

// The length of record r's context window under the pre and post flags; with neither set, the
// record's own length.
std::int64_t window_length(const ContextRecord& r) {
  std::int64_t start = pre ? r.prev_start : r.startloc;
  std::int64_t end = post ? r.next_end : r.endloc;
  return end - start;
}

}  // namespace

namespace {

// All five values are parsed before any is range-checked, and pre and post are assigned last, so a
// rejected header leaves both flags as they were.
int read_header(FILE* log, int counts[3]) {
  int values[5];
  for (int& v : values) {
    if (next_number(log, &v) != Number::kRead) {
      ErrorString = "Could not parse log file header";
      return -1;
    }
  }
  for (int i = 0; i < 3; ++i) {
    // Each name table is allocated with kMaxNames rows, so this bound keeps read_string_list
    // inside its table.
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

int read_string_list(FILE* log, char** table, int n) {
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
    // Equality is refused too, because the NUL needs a byte: a 10-byte row takes a 9-character
    // name but not a 10-character one.
    if (word.size() >= row_bytes) {
      ErrorString = "Phoneme name in log file too long for its table";
      return -1;
    }
    std::memcpy(table[i], word.c_str(), word.size() + 1);
  }
  return n;
}

// Walks tier and log in step, one record number per excerpt, gathering faults in valid so that
// later excerpts are still reported. It only reads the database, and merge_excerpts relies on what
// it establishes.
int validate(FILE* log, Segment* tier) {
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
    // The excerpt's segments are still checked without a usable number; have_record keeps the
    // unfilled r from being consulted.
    if (got == Number::kNotInteger) {
      std::printf("Record number of excerpt %d is not a decimal integer\n", excerpt);
      valid = 0;
    } else {
      if (Read_Context_Record(contextfile, &r, n) < 0) {
        std::fprintf(stderr, "Validate_LogFile -> 1: %s\n", ErrorText());
        return 0;
      }
      have_record = true;
    }
    Segment* first = separator->sl_next;
    Segment* next = first;
    while (next != nullptr && !is_separator(next)) next = next->sl_next;
    // merge_excerpts looks for the closing separator without a null test, so an unclosed last
    // excerpt has to be refused here.
    if (next == nullptr) {
      std::printf("Segments after the last separator\n");
      valid = 0;
      break;
    }
    if (next == first) {
      std::printf("Excerpt %d holds no segments\n", excerpt);
      valid = 0;
    } else if (int at = 0, fault = Check_Span(first, next->sl_prev, 0, &at); fault != SPAN_SOUND) {
      // Only durations are merged: a segment that overlaps its neighbour, leaves a gap or runs
      // backwards would silently move the boundaries of the records around it.
      std::printf("Excerpt %d: segment %d %s\n", excerpt, at, Span_Fault_Text(fault));
      valid = 0;
    }
    if (next != first && have_record) {
      const Segment* last = next->sl_prev;
      std::int64_t length = std::int64_t{last->sl_end} - first->sl_start;
      // Only lengths are compared, not positions: with pre and post set, prev_start 100 and
      // next_end 400, an excerpt running from 1000 to 1300 matches.
      if (length != window_length(r)) valid = 0;
      if (!is_live(r, n)) {
        std::printf("Record %d is not in the data base\n", n);
        valid = 0;
      } else {
        // With pre set the merge starts at ph_prevlink, so a negative link would leave it no
        // record to start from.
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
    // The separator that closes this excerpt also opens the next one.
    separator = next;
  }
  int c;
  do {
    c = std::getc(log);
  } while (c != EOF && std::isspace(c));
  if (c != EOF) valid = 0;
  errno = 0;
  // merge_excerpts reads the same record numbers again, so the log must return to mark; a failed
  // ftell also shows up here.
  if (mark < 0 || std::fseek(log, mark, SEEK_SET) != 0) valid = 0;
  return valid;
}

}  // namespace

int read_log_header(FILE* log, int counts[3]) {
  return dbboundary::without_throwing(-1, "Could not parse log file header",
                                      [&] { return read_header(log, counts); });
}

int Read_String_List(FILE* log, char** table, int n) {
  return dbboundary::without_throwing(-1, "Could not parse log file",
                                      [&] { return read_string_list(log, table, n); });
}

// The -1 marks a check that could not be completed, as opposed to a mismatch; the caller gets 0
// for both and stops before changing any record.
int Validate_LogFile(FILE* log, Segment* tier) {
  const int valid = dbboundary::without_throwing(-1, "Could not check log file",
                                                 [&] { return validate(log, tier); });
  if (valid >= 0) return valid;
  std::fprintf(stderr, "Validate_LogFile -> 2: %s\n", ErrorText());
  return 0;
}
