// The extraction steps of labdump: one utterance of a phonetic context database as a tier.
#ifndef SRC_BIN_LABDUMP_LABDUMP_EXTRACT_H_
#define SRC_BIN_LABDUMP_LABDUMP_EXTRACT_H_

#include <stdio.h>

#include "phonebase.h"
#include "tier.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends a segment with a copy of label after the last node of the tier that node belongs to
// (walking sl_next from node, so callers pass the node the previous call returned) and returns
// it. Segments are kept in the order they are added, not sorted. When memory runs out it says
// "Add_Segment: ..." on standard error and ends the process with status 1.
Segment* Add_Segment(Segment* node, int first, int last, const char* label);

// Lays the segments of tier end to end: the first keeps its times, every later one starts where
// the one before now ends and keeps its own duration.
void Fix_Segment_List(Segment* tier);

// Builds the tier of utterance i (file-ID record i): a segment per context record of its chain
// from start_point, labelled with the phoneme's name, in chain order, then laid end to end.
// Stores the new tier in *tier first (the caller frees it with FreeTier, also after a failure)
// and returns 1, or -1 with ErrorString set: the reading routine's text, "NewTier --> malloc
// failed", "link outside the context base", "utterance chain longer than the context base" (a
// cycle), "record on the chain of an earlier utterance" or "phoneme number not in the phoneme
// index". An utterance whose start_point is negative gives an empty tier. The table is
// buffersize entries long.
//
// Every record a chain passes is remembered for the utterance that met it first, until
// Reset_Vavo_Extraction (or a context base of another length), so that a damaged database whose
// chains run into one another is walked once, not once per utterance: a chain that reaches a
// record of an earlier utterance stops there as damage.
int Extract_Vavo_File(FILE* contextfile, FILE* idfile, const IndexEntry* table, Segment** tier,
                      int i);

// Forgets which utterance met which record (call it before the utterances of another database).
void Reset_Vavo_Extraction(void);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // SRC_BIN_LABDUMP_LABDUMP_EXTRACT_H_
