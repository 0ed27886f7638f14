// The database lock: open file description locks (fcntl F_OFD_SETLKW) on the lock file beside
// the database, which the kernel lets go when a process ends however it ends. The protocol is
// in dbstream.cc's opening comment.
#include "dblock.hh"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "errorstr.h"
#include "plumbing.hh"

namespace dblock {
namespace {

constexpr const char* kLockSuffix = ".lock";

int lock_fd = -1;
bool lock_writable = false;
Hold hold = Hold::kNone;
std::string* const locked_name = new std::string;  // never torn down: a lock lives to the exit

bool fail(const char* fixed_text) { return speechkit::fail_with(false, fixed_text); }

// Opens the lock file: for reading and writing, making it when missing, or (when `may_read_only`
// and writing is refused) for reading only. Never follows a link; a lock file that is not a
// regular file is refused. -1 with errno set, or -2 when it is not a regular file.
int open_lock_file(const std::string& path, bool may_read_only, bool* writable) {
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  errno = 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0666);
  *writable = fd >= 0;
  if (fd < 0 && may_read_only && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    errno = 0;
    fd = ::open(path.c_str(), O_RDONLY | flags);
  }
  if (fd < 0) return -1;
  struct stat st;
  errno = 0;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return -2;
  }
  return fd;
}

// What holds a lock that conflicts with a lock of `type`: F_RDLCK (readers), F_WRLCK (an
// update), or F_UNLCK when nothing does any more.
short conflicting(int fd, short type) {
  struct flock probe = {};
  probe.l_type = type;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return F_UNLCK;
  return probe.l_type;
}

// Takes a lock of `type` on the whole lock file, waiting for the holders of a conflicting one
// and saying once what it waits for.
bool take(int fd, short type, const std::string& dbname) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno != EAGAIN && errno != EACCES) return fail("cannot lock the database");
  const short holder = conflicting(fd, type);
  if (holder != F_UNLCK) {
    const char* what = holder == F_WRLCK ? "another program's update of it"
                       : type == F_WRLCK ? "the programs reading it"
                                         : "an update of it";
    std::fprintf(stderr, "%s: %s: waiting for %s to finish\n", program_invocation_short_name,
                 dbname.c_str(), what);
  }
  for (;;) {
    errno = 0;
    if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0) return true;
    if (errno != EINTR) return fail("cannot lock the database");
  }
}

bool lock(const std::string& dbname, short type) {
  unlock();
  bool writable = false;
  const std::string path = dbname + kLockSuffix;
  // A reader of a database that is not there leaves nothing behind: it makes no lock file when
  // there is no index (the open that follows reports the missing database).
  struct stat st;
  if (type == F_RDLCK && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT &&
      ::lstat((dbname + ".ndx").c_str(), &st) != 0 && errno == ENOENT) {
    hold = Hold::kShared;
    *locked_name = dbname;
    return true;
  }
  const int fd = open_lock_file(path, type == F_RDLCK, &writable);
  if (fd == -2) {
    errno = 0;
    return fail("the database lock is not a regular file");
  }
  if (fd < 0) {
    // A reader that may not make the lock file reads without one: nobody can have made it, so
    // nobody updates the database.
    if (type == F_RDLCK && errno == ENOENT) {
      hold = Hold::kShared;
      *locked_name = dbname;
      return true;
    }
    return fail("cannot open the database lock");
  }
  if (!take(fd, type, dbname)) {
    const char* why = ErrorString;
    ::close(fd);
    ErrorString = why;
    return false;
  }
  lock_fd = fd;
  lock_writable = writable;
  hold = type == F_WRLCK ? Hold::kExclusive : Hold::kShared;
  *locked_name = dbname;
  return true;
}

}  // namespace

Hold held() { return hold; }
const std::string& held_on() { return *locked_name; }

bool lock_exclusive(const std::string& dbname) { return lock(dbname, F_WRLCK); }
bool lock_shared(const std::string& dbname) { return lock(dbname, F_RDLCK); }

bool downgrade() {
  if (hold != Hold::kExclusive) return hold == Hold::kShared;
  struct flock shared = {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  errno = 0;
  if (::fcntl(lock_fd, F_OFD_SETLK, &shared) != 0) return fail("cannot lock the database");
  hold = Hold::kShared;
  return true;
}

bool may_lock_exclusive() { return lock_fd >= 0 && lock_writable; }

void unlock() {
  if (lock_fd >= 0) ::close(lock_fd);
  lock_fd = -1;
  lock_writable = false;
  hold = Hold::kNone;
  locked_name->clear();
}

}  // namespace dblock
