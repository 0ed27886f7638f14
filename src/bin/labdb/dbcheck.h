// The invariants of a phonetic context database, checked in one pass over its records.
//
// What a consistent database holds:
// - index: the used entries are a prefix, every name is terminated and held once, free slots
//   have both links -1, a used entry's links are both -1 or both records of the base;
// - every phoneme chain runs from firstlink to lastlink through nextlink, each record's
//   prevlink naming the one before and its ph_curr naming the phoneme;
// - every utterance chain runs from its file-ID record's start_point (-1: no records) through
//   ph_nextlink, each record's ph_prevlink naming the one before, all records with one
//   from_file_id; neighbours P, R agree: R.ph_prev = P.ph_curr, R.prev_start = P.startloc,
//   P.ph_next = R.ph_curr, P.next_end = R.endloc; the first record has ph_prev 0 and the last
//   ph_next 0; no record ends before it starts;
// - every live record lies on exactly one utterance chain and one phoneme chain; every other
//   record is detached, with from_file_id and all four links -1; no link points outside the
//   base and no chain runs in a cycle.
// Warnings, not problems: neighbours that do not touch (P.endloc != R.startloc: a gap or an
// overlap, which the label files may hold), and a first record's prev_start or a last record's
// next_end that is not its own startloc or endloc (these carry no meaning at the edges).
#ifndef SRC_BIN_LABDB_DBCHECK_H_
#define SRC_BIN_LABDB_DBCHECK_H_

#include <stdio.h>

#include "tier.h"

#ifdef __cplusplus
extern "C" {
#endif

// What Check_Database found.
typedef struct DatabaseCheck {
  int problems;             // broken invariants
  int warnings;             // gaps, overlaps and edge values that carry no meaning
  int phonemes;             // used index entries
  int records;              // context records
  int detached;             // context records on no chain
  int utterances;           // file-ID records
  const char* failed_step;  // after a failure: the routine whose read failed
} DatabaseCheck;

// Checks every invariant above of the database held in the in-memory index (PhonemeIndex,
// PreviousLink, buffersize) and the open streams of its context base and file-ID base.
// index_bytes is the size of the index file, whose tail after the last whole entry is a
// problem, or -1 for an index that only lives in memory. Prints one line per problem, and per
// warning with "warning: " in front, on report (null: prints nothing). Returns 1 with *result
// filled, or -1 with ErrorString set and result->failed_step naming the step that could not
// read the database ("Read_Context_Record", "Read_FileID_Record", or "labcheck" when the size
// of a base cannot be found or it holds more than 2^31 - 1 records).
int Check_Database(FILE* context, FILE* fileid, long index_bytes, FILE* report,
                   DatabaseCheck* result);

// What can be wrong with the segments of one span of labels.
enum {
  SPAN_SOUND = 0,     // every segment ends at or after its start and touches its neighbours
  SPAN_REVERSED = 1,  // a segment ends before it starts
  SPAN_OVERLAP = 2,   // a segment starts before the one before it ends
  SPAN_GAP = 3        // a segment starts after the one before it ends
};

// Checks the segments from first to last (inclusive, along sl_next; last null: to the end of
// the tier) as one span: none may end before it starts, and each must start where the one
// before it ends: not before (an overlap) and, unless gaps_allowed is nonzero, not after (a
// gap). Returns SPAN_SOUND, or the first fault met with *position (when not null) set to the
// place, counted from 1, of the segment at fault. Programs that save edited spans call it before
// anything is written, and labload with gaps allowed for every label file.
int Check_Span(const Segment* first, const Segment* last, int gaps_allowed, int* position);

// The words for a fault of Check_Span, after "segment N ": "ends before it starts", "starts
// before the segment before it ends", "does not start where the segment before it ends"; null
// for SPAN_SOUND.
const char* Span_Fault_Text(int fault);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // SRC_BIN_LABDB_DBCHECK_H_
