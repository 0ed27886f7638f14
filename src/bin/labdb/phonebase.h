// The phonetic context database: the phoneme index (db.ndx), the context base (db.dbf) and the
// file-ID base (db.id), with the record routines that read, write and print them.
//
// All three files are plain arrays of fixed-size records without a file header; record n lies
// at byte n x record size. Every record holds an order byte (the first byte; byte 400 of a
// file-ID record): its writer's machineorder (1 little-endian, 0 big-endian). Readers reverse
// the multi-byte numbers of a record whose order byte disagrees with machineorder (any nonzero
// byte stands for little-endian); writers stamp machineorder and write native-order numbers.
// Links are context record numbers; -1 means none.
//
// Failures return -1 with ErrorString set by the error rule (errorstr.h): the system's message
// when a system call failed with a known error number, else the routine's fixed text.
#ifndef SRC_BIN_LABDB_PHONEBASE_H_
#define SRC_BIN_LABDB_PHONEBASE_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// One entry of the phoneme index, 32 bytes on disk and in memory. Entry k (from 0) is phoneme
// number k + 1. An empty name marks a free slot; the used entries form a prefix of the table.
typedef struct IndexEntry {
  char headorder;    // 0: the writer's machineorder
  char ph_name[23];  // 1: NUL-terminated phoneme name, at most 22 characters
  int firstlink;     // 24: first context record of this phoneme's chain, -1 when empty
  int lastlink;      // 28: last context record of this phoneme's chain, -1 when empty
} IndexEntry;

// One labelled phoneme occurrence, 52 bytes on disk and in memory (the padding after headorder
// and after each 16-bit field carries no meaning and is written as zeros).
typedef struct ContextRecord {
  char headorder;    // 0: the writer's machineorder
  int from_file_id;  // 4: the utterance's file-ID record, counted from 1; -1 when deleted
  int prevlink;      // 8: previous record of this phoneme's chain, -1 at its start
  int nextlink;      // 12: next record of this phoneme's chain, -1 at its end
  short ph_curr;     // 16: phoneme number of this record
  int startloc;      // 20: start time, milliseconds
  int endloc;        // 24: end time, milliseconds
  short ph_prev;     // 28: phoneme number of the preceding segment of the utterance
  int prev_start;    // 32: start time of the preceding segment
  short ph_next;     // 36: phoneme number of the following segment of the utterance
  int next_end;      // 40: end time of the following segment
  int ph_prevlink;   // 44: preceding record of the utterance, -1 at its first segment
  int ph_nextlink;   // 48: following record of the utterance, -1 at its last segment
} ContextRecord;

// One utterance, 412 bytes on disk and in memory.
typedef struct FileIDRecord {
  char filename[200];   // 0: NUL-terminated path of the utterance's file
  char directory[200];  // 200: NUL-terminated directory name
  char headorder;       // 400: the writer's machineorder
  int start_point;      // 404: first context record of the utterance's chain
  float reserved;       // 408: carried, not interpreted
} FileIDRecord;

// The size in bytes of each record on disk (and of its struct in memory).
enum { INDEX_ENTRY_BYTES = 32, CONTEXT_RECORD_BYTES = 52, FILEID_RECORD_BYTES = 412 };

// The byte order of this program's host (set it to HostOrder() before any routine here runs).
extern char machineorder;
// When nonzero, a missing index file or base is created, and new phonemes are added to the
// index. 0 at start.
extern int CREATE_DATABASE;
// The in-memory phoneme index: buffersize entries (used entries first, then free slots), and
// for each entry the record last appended to its chain (its lastlink; -1 for a free slot).
// The program owns both tables and frees them with free() at the end.
extern IndexEntry* PhonemeIndex;
extern int* PreviousLink;
extern int buffersize;

// Reads the whole index file at path into a new table (*table) and a new PreviousLink array
// (*links), and sets buffersize to the number of whole 32-byte entries in the file. When the
// file does not open and CREATE_DATABASE is set, says "Assuming file does not exist -->
// attempting to create" on standard error and creates it with 20 free entries. Returns 1, or
// -1 ("Could not open Index File for read", "Error creating Index File", "Read_Index_File --
// read file io error", "Read_Index_File -- index longer than 32767 entries" for an index longer
// than phoneme numbers reach, refused before anything is allocated, ...) with nothing stored and
// nothing left allocated.
int Read_Index_File(const char* path, IndexEntry** table, int** links);

// Writes the buffersize entries of table, each stamped with machineorder, to a temporary file
// beside path and puts it in place of path in one step, so that a failure or a crash never
// leaves a truncated index. Returns 1, or -1 ("Could not open Index File for Update",
// "Write_Index_File -- write file io error", or the replacement's text) with path untouched.
int Write_Index_File(const char* path, IndexEntry* table);

// The number of the phoneme named name (exact, case-sensitive). A new name is added in the
// first free slot when CREATE_DATABASE is set, growing the table and *links by 20 entries when
// there is none (*table and *links may then be replaced). Returns -1 with ErrorString set
// when the name is new and CREATE_DATABASE is 0 ("Phoneme does not exist in given phoneme
// index file"), when it is longer than 22 characters ("Phoneme name longer than 22
// characters"), or when the tables cannot grow (they stay as they were). When the new number
// would pass 32767 it says "MAJOR ERROR, ABORTING EVERYTHING -- INDEX FILE FULL" on standard
// error and ends the process with status 1.
int Retrieve_Phoneme_Index(const char* name, IndexEntry** table, int** links);

// Opens the context base at path for update (creating it when missing and CREATE_DATABASE is
// set, with a line on standard error) and leaves the stream at its end. Outside an update and
// with CREATE_DATABASE 0, a base that may not be written is opened for reading only. Returns 1 with the
// stream in *stream, or -1 ("Could not open data base.", "error creating contextual data
// base").
int Open_Contextual_Base(FILE** stream, const char* path);

// Closes the stream in *stream: 0, or EOF when closing failed.
int Close_Contextual_Base(FILE** stream);

// Reads context record n into *record, in native order (headorder kept as read). Returns 1, or
// -1 ("Read_Context_Record -- read file io error"), also for n negative or at or past the end.
int Read_Context_Record(FILE* stream, ContextRecord* record, int n);

// Writes record as context record n, stamped with machineorder; past the end extends the file.
// Returns 1, or -1 ("Write_Context_Record -- write file io error").
int Write_Context_Record(FILE* stream, ContextRecord record, int n);

// Sets the nextlink of context record i to v, then leaves the stream at the start of record v.
// Returns 1, or -1 with the text of the read or write that failed.
int Update_Context_Record(FILE* stream, int i, int v);

// Writes the thirteen fields of record to standard error, one "name : value" line each, then
// an empty line.
void Print_Context_Record(ContextRecord record);

// Opens the file-ID base at path for update, like Open_Contextual_Base ("Could not open ID
// File."); when it cannot be created it sets ErrorString ("error creating id data base.") and
// ends the process with status 1.
int Open_FileID_Base(FILE** stream, const char* path);

// Closes the stream in *stream: 0, or EOF when closing failed.
int Close_FileID_Base(FILE** stream);

// Reads file-ID record n into *record, in native order. Returns 1, or -1 ("Read_FileID_Record
// -- read file io error"), also for n negative or past the end.
int Read_FileID_Record(FILE* stream, FileIDRecord* record, int n);

// Writes record as file-ID record n, stamped with machineorder. Returns 1, or -1
// ("Write_FileID_Record -- write file io error").
int Write_FileID_Record(FILE* stream, FileIDRecord record, int n);

// Writes directory, filename, headorder and start_point of record to standard error.
void Print_FileID_Record(FileIDRecord record);

// The number of whole records of record_bytes bytes in the file behind stream (any of the
// three files), and in *extra, when extra is not null, the bytes after the last whole one. The
// stream is left at its end. Returns -1 with errno set when the stream cannot seek or tell its
// position (ErrorString is left to the caller, whose step it is).
long Count_Records(FILE* stream, long record_bytes, long* extra);

// The position, counted from 1, of the first file-ID record whose filename and directory both
// equal those of key (exact comparisons); -1 when none does.
int Return_FileID(FILE* stream, FileIDRecord key);

// Decodes one context record from its 52 stored bytes (as they lie in the context base) into
// *record, exactly as Read_Context_Record does: native order, headorder kept as read. For
// readers that map the base or read it in large blocks instead of record by record.
void Decode_Context_Record(const unsigned char* bytes, ContextRecord* record);

// Decodes count context records stored one after another at bytes (52 bytes each) into
// records[0] to records[count - 1], each as Decode_Context_Record does.
void Decode_Context_Records(const unsigned char* bytes, int count, ContextRecord* records);

// Decodes one file-ID record from its 412 stored bytes into *record, exactly as
// Read_FileID_Record does.
void Decode_FileID_Record(const unsigned char* bytes, FileIDRecord* record);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // SRC_BIN_LABDB_PHONEBASE_H_
