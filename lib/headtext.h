// Keyword headers: the named text values, closed by "END OF HEADER", that begin the toolkit's
// text data files (vavo label files, grid data files).
//
// On disk each line is one of:
//   keyword: value      an entry with one value (the text after the first colon, trimmed)
//   keyword             an entry with no value array
//   Begin ... End       the lines in between, each trimmed, become the value array of the
//                       entry just before (replacing its values)
//   END OF HEADER       the end; the caller's body starts on the next line
//   NIST_1A             a SPHERE file: reading fails
#ifndef LIB_HEADTEXT_H_
#define LIB_HEADTEXT_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// One keyword with its values. values is a string array of count strings, or null for an entry
// read from a line without a colon (count is then 0). A header is a vector of entries in file
// order ended by an entry whose keyword and values are both null.
typedef struct HeaderEntry {
  char* keyword;
  int count;
  char** values;
} HeaderEntry;

// Reads a header from the stream's current position up to and including its "END OF HEADER"
// line and leaves the stream on the first line after it. Lines have no length limit. Returns a
// new header (release it with FreeHeader), or null:
//   - on a "NIST_1A" line, with ErrorString left as it was;
//   - when the input ends before "END OF HEADER", or a "Begin" block comes before any keyword
//     line, with ErrorString set to a fixed text;
//   - when memory runs out ("malloc failed", "realloc failed", "malloc faild") or the stream
//     reports a read error, with ErrorString set by the error rule.
// Nothing stays allocated on failure.
HeaderEntry* ReadHeader(FILE* stream);

// Writes the header: "keyword: value" for an entry of one value, "keyword:", "Begin", one line
// per value and "End" for any other count, the bare keyword for an entry without a value
// array, then "END OF HEADER". Returns 1, or -1 with ErrorString set ("end of file") when a
// write fails.
int WriteHeader(FILE* stream, const HeaderEntry* header);

// Releases a header made by ReadHeader: every keyword, value array and value, then the vector.
// Null is allowed.
void FreeHeader(HeaderEntry* header);

// The first value of the first entry whose keyword equals keyword, ignoring case; null when no
// entry matches or that entry has no value. The text belongs to the header.
char* FindHeaderVal(const HeaderEntry* header, const char* keyword);

// The value array of the first entry whose keyword equals keyword, ignoring case, with its
// count stored in *count; null when no entry matches (then *count is left alone) or when that
// entry has no value array (then *count is 0). The array belongs to the header.
char** GetValueArray(const HeaderEntry* header, const char* keyword, int* count);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_HEADTEXT_H_
