// The names of a database's three files, made from its base name: name.ndx (the phoneme
// index), name.dbf (the context base) and name.id (the file-ID base), each held in a fixed
// buffer of DB_NAME_BYTES bytes like the base name itself.
#ifndef SRC_BIN_LABDB_DBNAMES_H_
#define SRC_BIN_LABDB_DBNAMES_H_

#ifdef __cplusplus
extern "C" {
#endif

// Size of every file-name buffer of the database programs.
#define DB_NAME_BYTES 200

// Copies the base name into dbname and makes contextfilename (name.dbf), indexfilename
// (name.ndx) and fileidfilename (name.id) from it; each buffer holds DB_NAME_BYTES bytes.
// Returns 1, or 0 with every buffer untouched when the base name with its longest extension
// does not fit (more than DB_NAME_BYTES - 5 characters).
int Make_Database_Names(const char* name, char* dbname, char* contextfilename, char* indexfilename,
                        char* fileidfilename);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // SRC_BIN_LABDB_DBNAMES_H_
