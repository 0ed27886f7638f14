// The update in progress: its files, streams and staged temporaries, and the steps that stage a
// replacement and commit or roll back. Private to the database stream layer.
#ifndef SRC_BIN_LABDB_DBUPDATE_HH_
#define SRC_BIN_LABDB_DBUPDATE_HH_

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "errorstr.h"
#include "overlay.hh"
#include "plumbing.hh"

namespace dbupdate {

struct Update {
  unsigned long generation = 0;
  std::string dbname;
  std::map<std::string, std::shared_ptr<VirtualFile>> files;  // by suffix
  std::set<FILE*> streams;
  std::vector<std::string> outside_temporaries;  // staged files not named after the database
};

// The update in progress, or null. A plain pointer, so that nothing is torn down at exit while
// stdio still flushes streams that a program left open.
extern Update* current;

// The layer's failures, by the error rule.
inline int fail(const char* fixed_text) { return speechkit::fail_with(-1, fixed_text); }
inline bool failed(const char* fixed_text) { return speechkit::fail_with(false, fixed_text); }

// The suffix that makes path a file of the current update's database, or empty.
std::string suffix_of(const std::string& path);

// The update's view of a database file, made on first use from the real file; null with errno
// set when the real file exists but cannot be opened or is not a regular file.
std::shared_ptr<VirtualFile> virtual_file(const std::string& path, const std::string& suffix);

// Replace_Database_File inside an update: the final file takes the temporary's content, which
// is staged on disk now. Returns 1, or -1 with ErrorString set.
int replace_virtual(const std::string& temporary, const std::string& final_path);

// Gives an unnamed staged file (its descriptor) the temporary's name path. True, or false with
// ErrorString set.
bool name_stage(int fd, const std::string& path);

// Makes every change of the update durable through the journal, or rolls it back. Returns 1 or
// -1 with ErrorString set.
int commit(Update& u);

// Puts back the state before an interrupted update of dbname when its journal is there (the
// caller holds the database's exclusive lock). Returns 1, or -1 with ErrorString set.
int recover_journal(const char* dbname);

// Removes what the update staged on disk before its commit (the temporaries of replacements).
void remove_staged(Update& u);

// Ends the update: open streams stop working, the real files are let go.
void end_update();

}  // namespace dbupdate

#endif  // SRC_BIN_LABDB_DBUPDATE_HH_
