// Database streams, the database lock and the all-or-nothing update of a database.
//
// Every program that opens a database first takes its lock: an advisory lock (open file
// description locks, fcntl F_OFD_SETLKW) on the lock file beside it (db.lock), which the kernel
// lets go when the program ends, however it ends:
//   1. a program that changes the database (Begin_Database_Update) opens the lock file for
//      reading and writing, making it when missing, and takes the exclusive lock; when another
//      program holds the lock it says once on standard error what it waits for (another update,
//      or the programs reading) and waits;
//   2. holding the exclusive lock, it rolls back a journal that it finds (its run died: no live
//      run holds a journal without the exclusive lock), makes its changes and commits them
//      through its own journal (below), and lets the lock go when the update ends;
//   3. a program that only reads (Lock_Database_For_Reading) takes the shared lock, waiting
//      while an update holds the exclusive one; it opens the lock file for reading only when it
//      may not write it, and reads without a lock only when the lock file is missing and cannot
//      be made (then nobody can have updated the database);
//   4. a reader that finds a journal under its shared lock found an interrupted run's: it lets
//      the shared lock go, takes the exclusive one, rolls the journal back, and turns its lock
//      into the shared one in one step; a reader that may not write the lock file refuses
//      instead, naming the journal, and reads nothing;
//   5. the lock file stays once made, so that readers who may not write the folder can still
//      take their shared lock.
// So any number of concurrent runs leaves the database as the runs that succeeded would have
// left it one after another, and no reader ever rolls back a journal that a live run owns.
//
// Outside an update a database file is a plain stdio stream. Inside one, every file whose name
// is the database's base name followed by a suffix (db.ndx, db.dbf, db.id, the index's temporary)
// is a virtual file: a stdio stream made with fopencookie over a copy-on-write overlay of 4 KiB
// pages, each with a dirty bit per 64 bytes (overlay.cc). Reads see the program's own writes
// (unchanged bytes come from the file); nothing reaches the real files before the commit, so a
// failure or a crash before it leaves the database as it was, with nothing to undo. The one
// early write is the replacement of the index (dbstage.cc): its temporary is written and synced
// when it is put in place, so that a full disk shows there, as an unnamed file (O_TMPFILE) where
// the file system allows, which the commit links in and renames over the index.
//
// The commit (dbcommit.cc) is a rollback journal beside the database (db.jnl):
//   1. the journal records, for every file the commit will touch, whether it existed, its size
//      and the original bytes of every region the commit may overwrite, cut off or remove; it is
//      written whole (a new file: never over another), synced, and its folder synced;
//   2. the changes go to the real files (written in place, or for a replaced index renamed into
//      place from its synced temporary), each file is synced, then the folder;
//   3. the journal is removed and the folder synced. Removing the journal is the commit point.
// The next database program to lock the database finds a journal left by a crash in steps 1 to
// 3. A journal that does not check out was cut short in step 1, before any file changed, and is
// dropped; a sound one is put back: original bytes rewritten, sizes cut back, created files
// removed, all synced, and only then the journal removed. Putting an image back twice gives the
// same files, so a crash during recovery is mended by the next recovery. A failure inside the
// commit rolls back the same way at once. A run costs a fixed number of syncs, however many
// records it changed.
#include "dbstream.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "c_boundary.hh"
#include "dblock.hh"
#include "dbupdate.hh"
#include "errorstr.h"
#include "journal.hh"

namespace dbupdate {

Update* current = nullptr;

// The suffix that makes path a file of the current update's database, or empty.
std::string suffix_of(const std::string& path) {
  if (!current || path.size() <= current->dbname.size() ||
      path.compare(0, current->dbname.size(), current->dbname) != 0)
    return {};
  std::string suffix = path.substr(current->dbname.size());
  return journal::ValidSuffix(suffix) ? suffix : std::string();
}

// The update's view of a database file, made on first use from the real file.
std::shared_ptr<VirtualFile> virtual_file(const std::string& path, const std::string& suffix) {
  auto found = current->files.find(suffix);
  if (found != current->files.end()) return found->second;
  auto f = std::make_shared<VirtualFile>();
  f->path = path;
  f->suffix = suffix;
  // Opened once, never through a link and without waiting on a FIFO: the journal saves bytes
  // read through this descriptor, and the commit writes through it.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  errno = 0;
  f->fd = ::open(path.c_str(), O_RDWR | flags);
  f->fd_writable = f->fd >= 0;
  if (f->fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    errno = 0;
    f->fd = ::open(path.c_str(), O_RDONLY | flags);
  }
  if (f->fd >= 0) {
    struct stat st;
    errno = 0;
    const bool stated = ::fstat(f->fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
      // A failed fstat leaves st undefined: its own errno says why.
      const int error = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(f->fd);
      errno = error;
      return nullptr;
    }
    f->existed = f->on_disk = f->exists = true;
    f->mode = static_cast<int>(st.st_mode & 07777);
    f->original_size = f->base_size = f->size = static_cast<std::uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return nullptr;
  }
  current->files.emplace(suffix, f);
  return f;
}

}  // namespace dbupdate

namespace {

using namespace dbupdate;

constexpr std::size_t kStreamBuffer = 1024;

unsigned long last_generation = 0;

struct Cookie {
  unsigned long generation = 0;
  std::shared_ptr<VirtualFile> file;
  std::uint64_t position = 0;
  bool readable = false;
  bool writable = false;
  bool append = false;
  FILE* stream = nullptr;
};

// Every stream's cookie until the stream is closed; a program may leave its streams for the
// process exit to close.
std::set<Cookie*>* const open_cookies = new std::set<Cookie*>;

bool live(const Cookie& c) { return current && current->generation == c.generation; }

ssize_t cookie_read(void* cookie, char* buffer, size_t n) {
  Cookie* c = static_cast<Cookie*>(cookie);
  if (!live(*c) || !c->readable) {
    errno = EBADF;
    return -1;
  }
  // stdio calls this from C: a page that cannot be allocated is a failed read (ENOMEM).
  ssize_t got = dbboundary::without_throwing<ssize_t>(-1, "read failed", [&] {
    return read_bytes(*c->file, c->position, reinterpret_cast<unsigned char*>(buffer), n);
  });
  if (got > 0) c->position += static_cast<std::uint64_t>(got);
  return got;
}

ssize_t cookie_write(void* cookie, const char* buffer, size_t n) {
  Cookie* c = static_cast<Cookie*>(cookie);
  if (!live(*c) || !c->writable) {
    errno = EBADF;
    return 0;
  }
  if (c->append) c->position = c->file->size;
  ssize_t put = dbboundary::without_throwing<ssize_t>(-1, "write failed", [&] {
    return write_bytes(*c->file, c->position, reinterpret_cast<const unsigned char*>(buffer), n);
  });
  if (put < 0) return 0;
  c->position += static_cast<std::uint64_t>(put);
  return put;
}

// Seeking stays possible after the update ended, so that closing a stream never fails.
int cookie_seek(void* cookie, off64_t* offset, int whence) {
  Cookie* c = static_cast<Cookie*>(cookie);
  long long base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<long long>(c->position)
                   : whence == SEEK_END ? static_cast<long long>(c->file->size)
                                        : -1;
  if (base < 0 || base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  c->position = static_cast<std::uint64_t>(base + *offset);
  *offset = static_cast<off64_t>(c->position);
  return 0;
}

int cookie_close(void* cookie) {
  Cookie* c = static_cast<Cookie*>(cookie);
  if (live(*c)) current->streams.erase(c->stream);
  open_cookies->erase(c);
  delete c;
  return 0;
}

// What a writing fopen would check before touching anything: the right to write the file, or
// to create it in its folder.
bool may_write(const VirtualFile& f) {
  errno = 0;
  if (f.on_disk) {
    int fd = ::open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  return ::access(journal::FolderOf(f.path).c_str(), W_OK | X_OK) == 0;
}

FILE* open_virtual(const std::string& path, const std::string& suffix, const char* mode) {
  char kind = mode[0];
  bool plus = std::strchr(mode, '+') != nullptr;
  bool exclusive = std::strchr(mode, 'x') != nullptr;
  if (kind != 'r' && kind != 'w' && kind != 'a') {
    errno = EINVAL;
    return nullptr;
  }
  std::shared_ptr<VirtualFile> f = virtual_file(path, suffix);
  if (!f) return nullptr;
  if (kind == 'r' && !f->exists) {
    errno = ENOENT;
    return nullptr;
  }
  if (exclusive && kind != 'r' && f->exists) {
    errno = EEXIST;
    return nullptr;
  }
  if ((kind != 'r' || plus) && !may_write(*f)) return nullptr;

  auto cookie = std::make_unique<Cookie>();
  cookie->generation = current->generation;
  cookie->file = f;
  cookie->readable = kind == 'r' || plus;
  cookie->writable = kind != 'r' || plus;
  cookie->append = kind == 'a';
  const char* stdio_mode = kind == 'r'   ? (plus ? "r+" : "r")
                           : kind == 'w' ? (plus ? "w+" : "w")
                                         : (plus ? "a+" : "a");
  cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
  open_cookies->insert(cookie.get());  // when this cannot grow, the cookie's guard frees it
  errno = 0;
  FILE* stream = fopencookie(cookie.get(), stdio_mode, io);
  if (stream == nullptr) {
    open_cookies->erase(cookie.get());
    return nullptr;
  }
  Cookie* owned = cookie.release();  // from here on the stream's cookie_close frees it
  owned->stream = stream;
  errno = 0;
  if (std::setvbuf(stream, nullptr, _IOFBF, kStreamBuffer) != 0) {
    const int error = errno != 0 ? errno : ENOMEM;
    // Nothing has been written through the stream yet: closing it cannot lose anything.
    static_cast<void>(std::fclose(stream));
    errno = error;
    return nullptr;
  }
  try {
    current->streams.insert(stream);
  } catch (...) {
    static_cast<void>(std::fclose(stream));  // unused yet, as above
    throw;
  }
  if (kind == 'w') replace_content(*f);
  f->exists = true;
  return stream;
}

// An update writes its files in place and renames the index's replacement over the index: a
// database file that is a symbolic link would be half followed, and one with other hard links
// (a snapshot made with cp -al, another database sharing it) would see db.dbf and db.id change
// under its other name while that name keeps the old index. Updates refuse both.
bool refuse_links(const std::string& dbname) {
  for (const char* suffix : {".ndx", ".dbf", ".id", ".ndx.tmp"}) {
    struct stat st;
    const std::string path = dbname + suffix;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::fprintf(stderr,
                   "%s: %s: a symbolic link; updates refuse database files that are links\n",
                   program_invocation_short_name, path.c_str());
      errno = 0;
      return failed("a database file is a symbolic link");
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1 && std::strcmp(suffix, ".ndx.tmp") != 0) {
      std::fprintf(stderr,
                   "%s: %s: has other hard links; updates refuse database files that are links\n",
                   program_invocation_short_name, path.c_str());
      errno = 0;
      return failed("a database file has other hard links");
    }
  }
  return true;
}

}  // namespace

FILE* Open_Database_File(const char* path, const char* mode) {
  return dbboundary::without_throwing<FILE*>(nullptr, "fopen failed", [&]() -> FILE* {
    if (current) {
      std::string suffix = suffix_of(path);
      if (!suffix.empty()) return open_virtual(path, suffix, mode);
    }
    return std::fopen(path, mode);
  });
}

int Replace_Database_File(const char* temporary_path, const char* final_path) {
  return dbboundary::without_throwing(-1, "rename failed", [&] {
    if (current && !suffix_of(final_path).empty())
      return replace_virtual(temporary_path, final_path);
    errno = 0;
    if (std::rename(temporary_path, final_path) != 0) return fail("rename failed");
    return 1;
  });
}

int Begin_Database_Update(const char* dbname) {
  if (current) {
    ErrorString = "a database update is already in progress";
    return -1;
  }
  return dbboundary::without_throwing(-1, "cannot begin a database update", [&] {
    if (!refuse_links(dbname)) return -1;
    if (!dblock::lock_exclusive(dbname)) return -1;
    if (recover_journal(dbname) < 0) {
      const char* why = ErrorString;
      dblock::unlock();
      ErrorString = why;
      return -1;
    }
    auto u = std::make_unique<Update>();
    u->generation = ++last_generation;
    u->dbname = dbname;
    current = u.release();
    return 1;
  });
}

int Recover_Database(const char* dbname) {
  if (current) return recover_journal(dbname);  // the update holds the exclusive lock
  return dbboundary::without_throwing(-1, "cannot recover the database", [&] {
    const dblock::Hold before = dblock::held_on() == dbname ? dblock::held() : dblock::Hold::kNone;
    if (!dblock::lock_exclusive(dbname)) return -1;
    const int result = recover_journal(dbname);
    // Back to the lock held before: the shared one of a reader, or none.
    if (before != dblock::Hold::kShared) {
      const char* why = ErrorString;
      dblock::unlock();
      ErrorString = why;
    } else if (!dblock::downgrade()) {
      return -1;
    }
    return result;
  });
}

int Lock_Database_For_Reading(const char* dbname) {
  return dbboundary::without_throwing(-1, "cannot lock the database", [&] {
    if (!dblock::lock_shared(dbname)) return -1;
    // Under the shared lock no update is under way: a journal is an interrupted run's.
    struct stat st;
    const std::string journal_path = journal::JournalPath(dbname);
    if (::lstat(journal_path.c_str(), &st) != 0) return 1;
    // Without a lock file the database was not there a moment ago: the journal may be that of a
    // run making it now, which made the lock file first. Lock again, this time on that file.
    if (!dblock::holds_lock_file()) {
      if (!dblock::lock_shared(dbname)) return -1;
      if (::lstat(journal_path.c_str(), &st) != 0) return 1;
    }
    if (!dblock::may_lock_exclusive()) {
      std::fprintf(stderr,
                   "%s: %s: the journal of an interrupted update is there; only a program that "
                   "may write the database can roll it back\n",
                   program_invocation_short_name, journal_path.c_str());
      dblock::unlock();
      errno = 0;
      return fail("cannot roll back the journal of an interrupted update");
    }
    if (!dblock::lock_exclusive(dbname)) return -1;
    if (recover_journal(dbname) < 0 || !dblock::downgrade()) {
      const char* why = ErrorString;
      dblock::unlock();
      ErrorString = why;
      return -1;
    }
    return 1;
  });
}

int Unlock_Database(void) {
  if (current) {
    ErrorString = "a database update is in progress";
    return -1;
  }
  dblock::unlock();
  return 1;
}

int Commit_Database_Update(void) {
  if (!current) {
    ErrorString = "no database update in progress";
    return -1;
  }
  // commit() itself rolls back what it began to change when memory runs out there.
  int result = dbboundary::without_throwing(-1, "cannot commit the database update",
                                            [] { return commit(*current); });
  if (result < 0) remove_staged(*current);
  end_update();
  return result;
}

int Abort_Database_Update(void) {
  if (!current) {
    ErrorString = "no database update in progress";
    return -1;
  }
  // Buffered writes of streams still open go nowhere.
  for (FILE* stream : current->streams) __fpurge(stream);
  remove_staged(*current);
  end_update();
  return 1;
}

int Database_Update_In_Progress(void) { return current ? 1 : 0; }
