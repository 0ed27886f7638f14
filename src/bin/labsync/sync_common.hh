// What the parts of labsync share: limits, the failure line, time arithmetic, and the tests a
// record or segment meets. Private to labsync.
#ifndef SRC_BIN_LABSYNC_SYNC_COMMON_HH_
#define SRC_BIN_LABSYNC_SYNC_COMMON_HH_

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "errorstr.h"
#include "lab_sync.h"
#include "plumbing.hh"

namespace labsync {

constexpr const char kSeparator[] = "notting";
constexpr int kMaxNames = 255;      // rows of each name table
constexpr int kMaxPhoneme = 32767;  // phoneme numbers are 16-bit in records and the index
constexpr std::size_t kMaxNumberToken = 32;

using speechkit::ErrorText;

// Prints the failure line "routine -> number: text" and gives the failure result.
inline int fail_at(const char* routine, int number) {
  std::fprintf(stderr, "%s -> %d: %s\n", routine, number, ErrorText());
  return -1;
}

// Times are 32-bit in the records; sums and differences wrap as they do in the file's own
// arithmetic instead of overflowing.
inline int add_units(int a, int b) {
  return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline int duration_of(const Segment* s) {
  return static_cast<int>(static_cast<std::uint32_t>(s->sl_end) -
                          static_cast<std::uint32_t>(s->sl_start));
}

inline bool is_separator(const Segment* s) {
  return s->sl_label != nullptr && std::strcmp(s->sl_label, kSeparator) == 0;
}

inline bool valid_phoneme(int k) { return k >= 1 && k <= kMaxPhoneme; }

// A stored phoneme number that names an entry of the in-memory index.
inline bool indexed_phoneme(int p) { return p >= 1 && p <= buffersize; }

// A record is live while it lies on an utterance chain. A detached record has all four links
// -1; so has the only record of an utterance that is also the only record of its phoneme, but
// that one is its phoneme's first record.
inline bool is_live(const ContextRecord& r, int n) {
  if (r.prevlink >= 0 || r.nextlink >= 0 || r.ph_prevlink >= 0 || r.ph_nextlink >= 0) return true;
  return indexed_phoneme(r.ph_curr) && PhonemeIndex[r.ph_curr - 1].firstlink == n;
}

// Reads the next white-space separated word of log. Returns false at the end of the log. A word
// longer than limit characters is read whole but only its first limit + 1 characters are kept,
// so that the caller sees it is too long.

// Reads the next white-space separated word of log. Returns false at the end of the log. A word
// longer than limit characters is read whole but only its first limit + 1 characters are kept,
// so that the caller sees it is too long.
bool next_word(FILE* log, std::string& word, std::size_t limit);

enum class Number { kRead, kEnd, kNotInteger };

// Reads the next word of log as a decimal integer (optional sign, digits, within int).
Number next_number(FILE* log, int* value);

// Delete_Context_Record, telling apart "no record followed" (*follower -1, result 1) from a
// failure (result -1).
int delete_record(FILE* stream, int i, int* follower);

}  // namespace labsync

#endif  // SRC_BIN_LABSYNC_SYNC_COMMON_HH_
