// Committing an update through the rollback journal, rolling one back, and recovering the
// journal of an interrupted run (the steps are those of dbstream.cc's opening comment).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "c_boundary.hh"
#include "dblock.hh"
#include "dbstream.h"
#include "dbupdate.hh"
#include "journal.hh"
#include "plumbing.hh"

namespace dbupdate {
namespace {

bool is_rename_source(const Update& u, const VirtualFile& f) {
  for (const auto& [suffix, other] : u.files)
    if (other->rename_from == f.path) return true;
  return false;
}

// Puts into the journal what a file was before the commit touches it.
bool record_original(journal::Writer& w, const VirtualFile& f) {
  w.BeginFile(f.suffix, f.existed, f.existed ? f.original_size : 0);
  if (!f.existed) return true;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> saved;
  if (f.replaced || !f.exists || !f.rename_from.empty()) {
    if (f.original_size > 0) saved.emplace_back(0, f.original_size);
  } else {
    for (auto [start, end] : dirty_runs(f)) {
      end = std::min(end, f.original_size);
      if (start < end) saved.emplace_back(start, end);
    }
    if (f.size < f.original_size) saved.emplace_back(f.size, f.original_size);
  }
  for (auto [start, end] : saved) {
    unsigned char* room = w.AddExtent(start, end - start);
    if (!journal::PreadAll(f.fd, room, end - start, start, "cannot read a database file"))
      return false;
  }
  return true;
}

// Writes a file's changes to its real file and syncs it.
bool apply_in_place(VirtualFile& f, bool* created) {
  // A file that existed is written through the descriptor its original bytes were read from,
  // so that what the journal saved is what changes; a new one is made, never through a link.
  errno = 0;
  int fd = f.existed && f.fd_writable ? ::dup(f.fd)
           : f.on_disk
               ? ::open(f.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
               : ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed("cannot open a database file");
  const bool new_file = !f.on_disk;
  if (new_file) *created = true;
  f.on_disk = true;
  std::uint64_t length = f.replaced ? 0 : f.original_size;
  if (f.replaced && !new_file) {
    errno = 0;
    if (::ftruncate(fd, 0) != 0) {
      SetErrorString("cannot write a database file");
      ::close(fd);
      return false;
    }
  }
  std::vector<unsigned char> chunk;
  for (auto [start, end] : dirty_runs(f)) {
    for (std::uint64_t at = start; at < end;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kApplyChunk, end - at));
      chunk.resize(n);
      if (read_bytes(f, at, chunk.data(), n) != static_cast<ssize_t>(n) ||
          !journal::PwriteAll(fd, chunk.data(), n, at, "cannot write a database file")) {
        if (ErrorString == nullptr) SetErrorString("cannot write a database file");
        ::close(fd);
        return false;
      }
      at += n;
    }
    length = std::max(length, end);
  }
  if (length != f.size) {
    errno = 0;
    if (::ftruncate(fd, static_cast<off_t>(f.size)) != 0) {
      SetErrorString("cannot write a database file");
      ::close(fd);
      return false;
    }
  }
  return journal::SyncAndClose(fd, "cannot sync a database file");
}

bool apply_changes(Update& u, const std::vector<VirtualFile*>& changed) {
  bool folder_changed = false;
  for (VirtualFile* f : changed) {
    if (is_rename_source(u, *f)) continue;  // the rename below moves it
    if (!f->exists) {
      if (f->on_disk) {
        errno = 0;
        if (::unlink(f->path.c_str()) != 0 && errno != ENOENT)
          return failed("cannot remove a database file");
        f->on_disk = false;
        folder_changed = true;
      }
    } else if (!f->rename_from.empty()) {
      if (f->staged_fd >= 0 && !name_stage(f->staged_fd, f->rename_from)) return false;
      errno = 0;
      if (::rename(f->rename_from.c_str(), f->path.c_str()) != 0) return failed("rename failed");
      f->on_disk = true;
      folder_changed = true;
    } else if (!apply_in_place(*f, &folder_changed)) {
      return false;
    }
  }
  for (const std::string& path : u.outside_temporaries) {
    bool consumed = false;
    for (VirtualFile* f : changed) consumed = consumed || f->rename_from == path;
    if (!consumed) {
      errno = 0;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failed("cannot remove a temporary file");
      folder_changed = true;
    }
  }
  return !folder_changed || journal::SyncFolder(journal::FolderOf(u.dbname));
}

}  // namespace

void end_update() {
  for (auto& [suffix, f] : current->files) {
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
    drop_stage(*f);
    f->pages.clear();
  }
  delete current;
  current = nullptr;
  dblock::unlock();  // what the update left on disk is whole: committed or rolled back
}

void remove_staged(Update& u) {
  for (auto& [suffix, f] : u.files)
    if (f->on_disk && !f->existed && !f->exists) ::unlink(f->path.c_str());
  for (const std::string& path : u.outside_temporaries) ::unlink(path.c_str());
}

int commit(Update& u) {
  for (FILE* stream : std::vector<FILE*>(u.streams.begin(), u.streams.end())) {
    errno = 0;
    if (std::fflush(stream) != 0) return fail("cannot write a database file");
  }
  std::vector<VirtualFile*> changed;
  for (auto& [suffix, f] : u.files)
    if (f->modified() || (f->on_disk && !f->existed)) changed.push_back(f.get());
  if (changed.empty() && u.outside_temporaries.empty()) return 1;

  journal::Writer writer;
  for (VirtualFile* f : changed)
    if (!record_original(writer, *f)) return -1;
  const std::vector<unsigned char>& image = writer.Finish();
  std::string journal_path = journal::JournalPath(u.dbname);
  std::string folder = journal::FolderOf(u.dbname);

  errno = 0;
  int fd = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot create the database journal");
  bool written =
      journal::WriteAll(fd, image.data(), image.size(), "cannot write the database journal");
  if (!written) ::close(fd);
  if (!written || !journal::SyncAndClose(fd, "cannot sync the database journal") ||
      !journal::SyncFolder(folder)) {
    const char* why = ErrorString;
    ::unlink(journal_path.c_str());  // no database file has changed: the journal is moot
    ErrorString = why;
    return -1;
  }

  // From here on the files change: running out of memory is a failure that rolls back.
  if (dbboundary::without_throwing(false, "cannot write a database file",
                                   [&] { return apply_changes(u, changed); })) {
    errno = 0;
    if (::unlink(journal_path.c_str()) == 0) {
      // Committed. A failed sync of the folder now can no longer be undone; the files hold the
      // new state, which is what the caller is told.
      journal::SyncFolder(folder);
      return 1;
    }
    SetErrorString("cannot remove the database journal");
  }
  // Roll back from the journal just written; if that fails too, the journal stays for the
  // next program that opens the database.
  const char* why = ErrorString;
  dbboundary::without_throwing(false, "cannot roll back the database update", [&] {
    std::vector<journal::FileImage> images;
    if (journal::Decode(image, &images) && journal::Restore(u.dbname, images) &&
        ::unlink(journal_path.c_str()) == 0)
      journal::SyncFolder(folder);
    return true;
  });
  ErrorString = why;
  return -1;
}

}  // namespace dbupdate

using dbupdate::fail;

namespace dbupdate {

namespace {

// A journal can hold no more than the original bytes of the database's files: a bound from
// their sizes now (twice, for files an update cut short) and room for the journal's own records.
constexpr std::uint64_t kJournalSlack = 1 << 20;

std::uint64_t journal_bound(const std::string& dbname) {
  std::uint64_t total = kJournalSlack;
  for (const char* suffix : {".ndx", ".dbf", ".id", ".ndx.tmp"}) {
    struct stat st;
    if (::lstat((dbname + suffix).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += 2 * static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// Moves a journal that recovery will not trust out of the way, under a name of its own, and
// says so; nothing is restored or deleted. Always -1, with ErrorString set.
int keep_aside(const std::string& journal_path, const char* why) {
  std::string aside;
  for (int n = 1; n <= 100; ++n) {
    std::string name = journal_path + ".refused";
    if (n > 1) name.append(".").append(std::to_string(n));
    errno = 0;
    if (::renameat2(AT_FDCWD, journal_path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) ==
        0) {
      aside = name;
      break;
    }
    if (errno != EEXIST) break;
  }
  if (aside.empty()) {
    std::fprintf(stderr, "Recover_Database: %s: %s; left where it is, nothing restored\n",
                 journal_path.c_str(), why);
  } else {
    journal::SyncFolder(journal::FolderOf(journal_path));
    std::fprintf(stderr, "Recover_Database: %s: %s; kept as %s, nothing restored\n",
                 journal_path.c_str(), why, aside.c_str());
  }
  errno = 0;
  return fail("the database journal was refused");
}

}  // namespace

int recover_journal(const char* dbname) {
  const std::string journal_path = journal::JournalPath(dbname);
  struct stat st;
  if (::lstat(journal_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 1;
    return fail("cannot open the database journal");
  }
  if (!S_ISREG(st.st_mode))
    return keep_aside(journal_path, "not a regular file (a link, FIFO or device)");
  const std::uint64_t bound = journal_bound(dbname);
  if (static_cast<std::uint64_t>(st.st_size) > bound)
    return keep_aside(journal_path, "larger than the database's files could need");
  errno = 0;
  const int fd = ::open(journal_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO)
      return keep_aside(journal_path, "not a regular file (a link, FIFO or device)");
    return fail("cannot open the database journal");
  }
  speechkit::OwnedFd owned(fd);
  errno = 0;
  if (::fstat(fd, &st) != 0) return fail("cannot read the database journal");
  if (!S_ISREG(st.st_mode))
    return keep_aside(journal_path, "not a regular file (a link, FIFO or device)");
  // Read no more than the bound allows, whatever the file grows to meanwhile.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), bound) + 1));
  std::size_t have = 0;
  while (have < bytes.size()) {
    errno = 0;
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read the database journal");
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  owned.Reset();
  if (have > bound) return keep_aside(journal_path, "larger than the database's files could need");
  bytes.resize(have);

  std::vector<journal::FileImage> images;
  bool whole = false;
  if (!journal::Decode(bytes, &images, &whole)) {
    if (whole)
      return keep_aside(journal_path,
                        "it names a file an update does not make, or bytes outside one");
    if (!journal::LooksCutShort(bytes)) return keep_aside(journal_path, "not a database journal");
    // Cut short before its sync: no file had changed yet.
    errno = 0;
    if (::unlink(journal_path.c_str()) != 0) return fail("cannot remove the database journal");
    if (!journal::SyncFolder(journal::FolderOf(dbname))) return -1;
    std::fprintf(stderr,
                 "Recover_Database: %s: the journal of a run cut short before it changed any "
                 "file; dropped\n",
                 journal_path.c_str());
    return 1;
  }
  if (const char* why = journal::Check(dbname, images)) return keep_aside(journal_path, why);
  if (!journal::Restore(dbname, images)) return -1;
  errno = 0;
  if (::unlink(journal_path.c_str()) != 0) return fail("cannot remove the database journal");
  if (!journal::SyncFolder(journal::FolderOf(dbname))) return -1;
  std::fprintf(stderr, "Recover_Database: %s restored to its state before an interrupted run\n",
               dbname);
  return 1;
}

}  // namespace dbupdate
