// The streams through which the database layer reads and writes db.ndx, db.dbf and db.id, the
// database lock, and the all-or-nothing update that the programs that change a database run
// inside.
#ifndef SRC_BIN_LABDB_DBSTREAM_H_
#define SRC_BIN_LABDB_DBSTREAM_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens one of a database's files, as fopen does. Inside an update (Begin_Database_Update), a
// file whose name is the update's base name followed by .ndx, .dbf, .id or .ndx.tmp is part of
// the update: the stream reads the file as the update has changed it so far, and its writes
// reach the file only at Commit_Database_Update. Such a file is opened once, never through a
// symbolic link, and must be a regular file. Open the database's files after beginning the
// update: a stream opened before it writes straight to the file. Null with errno set on
// failure.
FILE* Open_Database_File(const char* path, const char* mode);

// Puts the file at temporary_path (written through Open_Database_File and closed) in place of
// final_path in one step. Inside an update the temporary's content is written out and synced
// now (so that a full disk shows here) and the replacement happens at the commit. Returns 1, or
// -1 with ErrorString set.
int Replace_Database_File(const char* temporary_path, const char* final_path);

// Takes the shared lock of the database with base name dbname for a program that only reads it,
// and holds it until Unlock_Database or the process ends. It waits while an update holds the
// database (saying once on standard error that it waits, and for what). A journal that an
// interrupted update left behind is rolled back first under the exclusive lock (with a line on
// standard error), which needs the right to write the lock file; a reader without it refuses
// with a line naming the journal ("cannot roll back the journal of an interrupted update").
// Every program that reads a database calls it before it opens the database's files. Returns 1,
// or -1 with ErrorString set ("cannot open the database lock", "cannot lock the database", "the
// database lock is not a regular file", or the recovery's text).
int Lock_Database_For_Reading(const char* dbname);

// Lets go the lock that Lock_Database_For_Reading took (a program that reads a database now and
// then, such as a server, holds it only while it reads). Returns 1, or -1 during an update.
int Unlock_Database(void);

// Brings back the state before an interrupted update of the database with base name dbname,
// when one left its journal behind, and says so in one line on standard error. It takes the
// exclusive lock for that (waiting for the programs that hold the database) and afterwards
// holds what it held before. Returns 1 (nothing to do, or restored), or -1 with ErrorString set.
int Recover_Database(const char* dbname);

// Starts an all-or-nothing update of the database dbname: takes its exclusive lock (waiting for
// another update or the programs reading it, and saying once on standard error that it waits
// and for what), recovers an interrupted update, and holds the lock until the update commits or
// is aborted. One update at a time; a shared lock held before is let go. Every program that
// changes a database calls it before it opens the database's files. Returns 1, or -1 with
// ErrorString set.
int Begin_Database_Update(const char* dbname);

// Flushes the update's open streams and makes every change since Begin_Database_Update durable
// in one step; the update ends either way, and its streams then only close. Returns 1, or -1
// with ErrorString set, and then the database is as it was before the update began (or, when
// even putting it back failed, it is put back by the next Recover_Database).
int Commit_Database_Update(void);

// Drops every change since Begin_Database_Update: the database stays as it was. Returns 1 or -1.
int Abort_Database_Update(void);

// 1 while an update is in progress (begun, neither committed nor aborted), else 0.
int Database_Update_In_Progress(void);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // SRC_BIN_LABDB_DBSTREAM_H_
