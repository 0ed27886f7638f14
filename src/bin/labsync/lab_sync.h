// labsync: merges an edited excerpt file, checked against its change log, into a phonetic
// context database. The program's settings and open streams, and the routines that check the
// change log and carry each excerpt into the context base.
//
// Every routine that can fail numbers its failure points and, on a failure, prints one line
// "Routine -> n: text" on standard error with the current ErrorString before returning -1, so
// that one failure prints a chain of lines from the innermost routine outwards.
#ifndef SRC_BIN_LABSYNC_LAB_SYNC_H_
#define SRC_BIN_LABSYNC_LAB_SYNC_H_

#include <stdio.h>

#include "phonebase.h"
#include "tier.h"

#ifdef __cplusplus
extern "C" {
#endif

// Size of every file-name buffer; a name with its extension holds at most 199 characters.
#define LABSYNC_NAME_BYTES 200

extern char dbname[LABSYNC_NAME_BYTES];           // the database base name (the operand)
extern char logfilename[LABSYNC_NAME_BYTES];      // the change log, default dbname.log
extern char vavofilename[LABSYNC_NAME_BYTES];     // the excerpt file, default dbname.vavo
extern char contextfilename[LABSYNC_NAME_BYTES];  // dbname.dbf
extern char indexfilename[LABSYNC_NAME_BYTES];    // dbname.ndx
extern char fileidfilename[LABSYNC_NAME_BYTES];   // dbname.id
extern int destroy;                               // set by -d; nothing consults it
extern int pre;            // nonzero: every excerpt begins with the record before its center record
extern int post;           // nonzero: every excerpt ends with the record after its center record
extern FILE* contextfile;  // the open context base
extern FILE* idfile;       // the open file-ID base

// Prints the usage text on standard error and ends the process with status 1.
void Usage(void);

// Parses "labsync [-f log] [-l vavo] [-d] [-h] dbname" into the name globals. Ends the process
// through Usage for -h, an unknown option or not exactly one operand, and with a line on
// standard error and status 1 when a name with its extension does not fit its buffer.
void get_comline(int argc, char** argv);

// Reads the change log's two header lines: the three name-list lengths into counts (each 0 to
// 255), then the pre and post flags. Returns 1, or -1 with ErrorString set ("Could not parse
// log file header" when a value is not a decimal integer or missing, "Log file name list count
// outside 0 to 255").
int read_log_header(FILE* log, int counts[3]);

// Reads n white-space separated words from log into rows 0 to n - 1 of table, a table of
// character rows made by Alloc2d with at least two rows (labsync's have 255): every row is as
// wide as the distance from the first row to the second. Returns n (0 for n <= 0, which reads
// nothing), or -1 with ErrorString set when the log ends first ("Could not parse log file", by
// the error rule) or a word does not fit its row with its terminating NUL ("Phoneme name in log
// file too long for its table").
int Read_String_List(FILE* log, char** table, int n);

// Checks the change log, positioned at its first record number, against the excerpt file's
// tier (pre, post and contextfile must be set): one record number per excerpt, every excerpt
// as long as its record's context window, every center record live and with the neighbours
// that pre and post promise, the segments of every excerpt one after another without a gap,
// an overlap or a segment that ends before it starts ("Excerpt n: segment k ..." on standard
// output, see Check_Span), the tier a leading segment followed by excerpts each closed by a
// separator labelled "notting", and nothing after the last record number. Every excerpt is
// checked (only running out of record numbers, "file length mismacth", or of separators stops
// early); a faulty excerpt, number or record prints a line on standard output, a length that
// differs from the window or a surplus after the last number prints nothing, and a record the
// base cannot deliver prints "Validate_LogFile -> 1: ..." on standard error and ends the check.
// Returns 1 when all agree (the log is then back at its first record number), 0 when not.
int Validate_LogFile(FILE* log, Segment* tier);

// Adds a record labelled name, d time units long, in front of record a of its utterance: the
// new record takes the first d units of a's interval and joins the tail of its phoneme's chain.
// When a was the first record of its utterance, the file-ID record that entered the utterance
// at a enters it at the new record. Returns the new record's number, or -1.
int Insert_Context_Record(FILE* stream, int a, const char* name, int d);

// Adds a record labelled name, d time units long, after record p, the last record of its
// utterance. Returns the new record's number, or -1.
int Append_Context_Record(FILE* stream, int p, const char* name, int d);

// Takes record i out of its utterance and its phoneme's chain and leaves it detached; the
// record that followed it takes over its interval and previous context. When i was the first
// record of its utterance, the utterance's file-ID record now enters at the one that followed.
// Returns the number of the record that followed, or -1 when i was the last (or on failure).
int Delete_Context_Record(FILE* stream, int i);

// Stores the phoneme, times and neighbour context of v in record i, moving i from its old
// phoneme's chain to the tail of the new one when the phoneme changed. Returns 1 or -1.
int Edit_Context_Record(FILE* stream, ContextRecord v, int i);

// Copies record i's phoneme and times into the neighbour-context fields of the records before
// and after it in its utterance (and the start of the one after), writing only what changed.
// Returns 1 or -1.
int Export_Context_Changes(FILE* stream, int i);

// Merges one excerpt, the segments first to last, into the span of records that starts at
// record i0 (the span holds 1 + (pre != 0) + (post != 0) records). Returns a non-negative value,
// or -1.
int Change_Context_Segment(FILE* stream, int i0, Segment* first, Segment* last);

// One merge: reads the excerpt file and the change log, validates them and merges every
// excerpt in file order. Returns 1, or -1 after printing its lines; a failure after validation
// first aborts the database update that main began (Abort_Database_Update), so that the
// database stays as it was.
int Lab_Sync(FILE* context, const char* vavo_path, const char* log_path);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // SRC_BIN_LABSYNC_LAB_SYNC_H_
