// Tiers of time-aligned labels and the vavo label files that hold them: a keyword header
// (headtext.h) with MillisecondsPerFrame, then one line "first last label" per segment.
#ifndef LIB_TIER_H_
#define LIB_TIER_H_

#include "headtext.h"

#ifdef __cplusplus
extern "C" {
#endif

// One node of a tier. A tier is a pointer to its head node, labelled "HEAD" with start and end
// -1, which is never written to a file; the segments follow it through sl_next, each sl_prev
// pointing at the node before (the head's is null). The tier owns its nodes and their labels.
typedef struct Segment {
  char* sl_label;  // allocated copy of the label, or null
  int sl_start;    // first frame
  int sl_end;      // last frame
  struct Segment* sl_next;
  struct Segment* sl_prev;
} Segment;

// Reads the vavo file at path. On success stores a new tier in *tier, the frame length in
// milliseconds (MillisecondsPerFrame, or 3.0 when the header has none) in *frame_length, and
// returns 1. On failure returns -1 with ErrorString set by the error rule ("Read Segment List
// failed"); nothing is stored and nothing stays allocated.
int ReadTier(const char* path, Segment** tier, float* frame_length);

// Reads the vavo file at path. On success stores a new tier in *tier and the whole header in
// *header (release them with FreeTier and FreeHeader) and returns 1. Body lines are
// "first last [label ...]" with any white space between the items; only the first word of the
// label counts, and a line of two numbers gets the label "<no label>". Segments come back
// ordered by first frame, those of equal first frame in file order. On failure returns -1 with
// nothing stored and nothing left allocated; ErrorString then holds "fopen failed", "Not a
// Vavo file", "not a vavo file" (no memory for the tier), "malloc failed" (no memory for a
// segment) or "read failed" (the body cannot be read) by the error rule, or "vavo file format
// error" for a body line that is not two frame numbers (within int) and an optional label, or
// is longer than 1023 characters.
int ReadTierAndHeader(const char* path, Segment** tier, HeaderEntry** header);

// Writes tier to the vavo file at path with a header of the single entry MillisecondsPerFrame
// (frame_length with "%f"). Returns 1, or -1 with ErrorString set (see WriteTierAndHeader;
// "malloc failed" when the header cannot be made).
int WriteTier(const char* path, const Segment* tier, float frame_length);

// Creates or truncates the file at path, writes header and one line "%d %d %s\n" per segment
// after the head, and gives the finished file the permissions 0666 less the process's
// file-creation mask, whatever it had before (the mask itself is left as it was); a device or
// FIFO written to keeps its own. Returns 1, or -1 with ErrorString set by the error rule ("open
// failed", "fdopen failed", "end of file", "fprintf failed", "fclose failed", "chmod failed"). A
// write that fails after the file was opened removes the file when this call created it, and
// leaves a partial file behind when it was there before. A segment labelled "<no label>" (what the
// reader gives a line of two numbers) or without a label is written as its two numbers alone, so
// that it reads back the same.
int WriteTierAndHeader(const char* path, const Segment* tier, const HeaderEntry* header);

// A new empty tier (its head node), or null with ErrorString set ("malloc failed").
Segment* NewTier(void);

// Releases the head, every segment and every label of the tier; null is allowed.
void FreeTier(Segment* tier);

// Adds a segment with a copy of label after the last segment whose first frame is not greater
// than first, so that a tier built by AddSegment stays ordered by first frame. Returns 1, or -1
// with ErrorString set ("malloc failed") and the tier unchanged.
int AddSegment(Segment* tier, int first, int last, const char* label);

// Unlinks a segment (never the head) from its tier and releases it with its label.
void DeleteSegment(Segment* node);

// Replaces the node's label with a copy of label. Returns 1, or -1 with ErrorString set
// ("malloc failed") and the old label kept.
int LabelSegment(Segment* node, const char* label);

// Scanning from the head, the last node whose first frame is not greater than frame: the node
// just before the first segment that starts after frame, the last node when none does, the
// head when the tier is empty or its first segment starts after frame.
Segment* FindSegment(Segment* tier, int frame);

// The last segment of the tier, or null for an empty tier.
Segment* FindLastSegment(Segment* tier);

// The segment with a boundary nearest to frame: distances to a start count 0.1 more when frame
// lies before it, distances to an end 0.1 more when frame lies after it, and a tie goes to the
// boundary examined last (the end after the start, a later segment after an earlier one).
// Null for an empty tier or when no boundary lies within 1,000,000 frames.
Segment* FindNearestSegment(Segment* tier, int frame);

// The head of the tier that node belongs to (following sl_prev), or null for null.
Segment* TierHead(Segment* node);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_TIER_H_
