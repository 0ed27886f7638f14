// The streams through which the database layer reads and writes db.ndx, db.dbf and db.id, and
// the all-or-nothing update that the programs that change a database run inside.
#ifndef SRC_BIN_LABDB_DBSTREAM_H_
#define SRC_BIN_LABDB_DBSTREAM_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens one of a database's files, as fopen does. Inside an update (Begin_Database_Update) the
// stream's writes are held back until Commit_Database_Update. Null with errno set on failure.
FILE* Open_Database_File(const char* path, const char* mode);

// Puts the file at temporary_path (written through Open_Database_File and closed) in place of
// final_path in one step. Inside an update the replacement is part of the update. Returns 1, or
// -1 with ErrorString set.
int Replace_Database_File(const char* temporary_path, const char* final_path);

// Brings back the state before an interrupted update of the database with base name dbname,
// when one left its journal behind, and says so in one line on standard error. Every database
// program calls it before it opens the database. Returns 1 (nothing to do, or restored), or -1
// with ErrorString set.
int Recover_Database(const char* dbname);

// Starts an all-or-nothing update of the database dbname (recovering first). Returns 1 or -1.
int Begin_Database_Update(const char* dbname);

// Makes every change since Begin_Database_Update durable in one step. Returns 1, or -1 with
// ErrorString set, and then the database is as it was before the update began.
int Commit_Database_Update(void);

// Drops every change since Begin_Database_Update: the database stays as it was. Returns 1 or -1.
int Abort_Database_Update(void);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // SRC_BIN_LABDB_DBSTREAM_H_
