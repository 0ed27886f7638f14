// Committing an update through the rollback journal, rolling one back, and recovering the
// journal of an interrupted run (the steps are those of dbstream.cc's opening comment).
#include <fcntl.h>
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
  errno = 0;
  int flags = O_WRONLY | O_CLOEXEC | (f.on_disk ? 0 : O_CREAT | O_TRUNC);
  int fd = ::open(f.path.c_str(), flags, 0666);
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

int recover_journal(const char* dbname) {
  std::string journal_path = journal::JournalPath(dbname);
  errno = 0;
  int fd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 1;
    return fail("cannot open the database journal");
  }
  std::vector<unsigned char> bytes;
  unsigned char buffer[1 << 16];
  for (;;) {
    errno = 0;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetErrorString("cannot read the database journal");
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);

  std::vector<journal::FileImage> images;
  bool sound = journal::Decode(bytes, &images);
  if (sound && !journal::Restore(dbname, images)) return -1;
  errno = 0;
  if (::unlink(journal_path.c_str()) != 0) return fail("cannot remove the database journal");
  if (!journal::SyncFolder(journal::FolderOf(dbname))) return -1;
  if (sound)
    std::fprintf(stderr, "Recover_Database: %s restored to its state before an interrupted run\n",
                 dbname);
  return 1;
}

}  // namespace dbupdate
