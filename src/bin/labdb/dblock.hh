// The advisory lock of a database (its lock file name.lock). Private to the database layer; the
// programs take it through Lock_Database_For_Reading and Begin_Database_Update (dbstream.h).
#ifndef SRC_BIN_LABDB_DBLOCK_HH_
#define SRC_BIN_LABDB_DBLOCK_HH_

#include <string>

namespace dblock {

enum class Hold { kNone, kShared, kExclusive };

// The lock this process holds, and on which database.
Hold held();
const std::string& held_on();

// Takes the exclusive lock of dbname (making its lock file when missing), waiting for the
// programs that hold it and saying once on standard error what it waits for. Any lock already
// held is let go first. True, or false with ErrorString set.
bool lock_exclusive(const std::string& dbname);

// Takes the shared lock of dbname, waiting while an update holds the exclusive one. The lock
// file is opened for reading only when it may not be written, and a missing one is made when
// the folder may be written (else the database is read without a lock: nobody can update it
// then). True, or false with ErrorString set.
bool lock_shared(const std::string& dbname);

// Turns the exclusive lock into the shared one in one step, so that no update slips in.
bool downgrade();

// Whether the lock held could be made exclusive (the lock file is open for writing).
bool may_lock_exclusive();

// Whether a lock file is held at all (a reader of a database that was not there holds none).
bool holds_lock_file();

// Lets the lock go.
void unlock();

}  // namespace dblock

#endif  // SRC_BIN_LABDB_DBLOCK_HH_
