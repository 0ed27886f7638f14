// Database streams and the all-or-nothing update of a database.
//
// Outside an update a database file is a plain stdio stream. Inside one, every file whose name
// is the database's base name followed by a suffix (db.ndx, db.dbf, db.id, the index's temporary)
// is a virtual file: a stdio stream made with fopencookie over a copy-on-write overlay of 4 KiB
// pages, each with a dirty bit per 64 bytes. Reads see the program's own writes (unchanged bytes
// come from the file); nothing reaches the real files before the commit, so a failure or a
// crash before it leaves the database as it was, with nothing to undo. The one early write is
// the replacement of the index: its temporary is written and synced when it is put in place,
// so that a full disk shows there, as an unnamed file (O_TMPFILE) where the file system allows,
// which the commit links in and renames over the index.
//
// The commit is a rollback journal beside the database (db.jnl):
//   1. the journal records, for every file the commit will touch, whether it existed, its size
//      and the original bytes of every region the commit may overwrite, cut off or remove; it is
//      written whole, synced, and its folder synced;
//   2. the changes go to the real files (written in place, or for a replaced index renamed into
//      place from its synced temporary), each file is synced, then the folder;
//   3. the journal is removed and the folder synced. Removing the journal is the commit point.
// The next database program to open the database (Recover_Database) finds a journal left by a
// crash in steps 1 to 3. A journal that does not check out was cut short in step 1, before any
// file changed, and is dropped; a sound one is put back: original bytes rewritten, sizes cut
// back, created files removed, all synced, and only then the journal removed. Putting an image
// back twice gives the same files, so a crash during recovery is mended by the next recovery.
// A failure inside the commit rolls back the same way at once. A run costs a fixed number of
// syncs, however many records it changed.
#include "dbstream.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errorstr.h"
#include "journal.hh"

namespace {

constexpr std::uint64_t kPageBytes = 4096;
constexpr std::uint64_t kGranuleBytes = kPageBytes / 64;  // one dirty bit per granule
constexpr std::size_t kStreamBuffer = 1024;
constexpr std::size_t kApplyChunk = 1 << 20;

struct Page {
  std::unique_ptr<unsigned char[]> data;
  std::uint64_t dirty = 0;  // bit g: the granule at g * kGranuleBytes was written
};

struct VirtualFile {
  std::string path;
  std::string suffix;
  int fd = -1;           // the real file as it was when the update first opened it, or -1
  bool existed = false;  // the real file existed and still holds its original bytes
  bool on_disk = false;  // the real file exists now (originally, or as a staged temporary)
  std::uint64_t original_size = 0;
  bool exists = false;          // the file exists in the update's view
  bool replaced = false;        // truncated or renamed over: the original bytes no longer show
  std::uint64_t base_size = 0;  // how much of the real file shows through the overlay
  std::uint64_t size = 0;
  std::unordered_map<std::uint64_t, Page> pages;
  std::string rename_from;  // a synced temporary that the commit renames over this file
  int staged_fd = -1;       // that temporary, while it is still an unnamed file, or -1

  bool modified() const {
    if (replaced || exists != existed || size != original_size || !rename_from.empty()) return true;
    for (const auto& [index, page] : pages)
      if (page.dirty != 0) return true;
    return false;
  }
};

struct Update {
  unsigned long generation = 0;
  std::string dbname;
  std::map<std::string, std::shared_ptr<VirtualFile>> files;  // by suffix
  std::set<FILE*> streams;
  std::vector<std::string> outside_temporaries;  // staged files not named after the database
};

// The update in progress, or null. Plain pointers, so that nothing is torn down at exit while
// stdio still flushes streams that a program left open.
Update* current = nullptr;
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

int fail(const char* fixed_text) {
  SetErrorString(fixed_text);
  return -1;
}

bool failed(const char* fixed_text) {
  SetErrorString(fixed_text);
  return false;
}

// The page at `index`, read from the real file where the real file still shows, zero beyond.
// Null with errno set when the real file cannot be read.
Page* load_page(VirtualFile& f, std::uint64_t index) {
  auto found = f.pages.find(index);
  if (found != f.pages.end()) return &found->second;
  Page page;
  page.data.reset(new (std::nothrow) unsigned char[kPageBytes]);
  if (!page.data) {
    errno = ENOMEM;
    return nullptr;
  }
  std::uint64_t start = index * kPageBytes;
  std::uint64_t from_file = start < f.base_size ? std::min(kPageBytes, f.base_size - start) : 0;
  if (from_file > 0 && !journal::PreadAll(f.fd, page.data.get(), from_file, start, "read failed")) {
    if (errno == 0) errno = EIO;
    return nullptr;
  }
  std::memset(page.data.get() + from_file, 0, kPageBytes - from_file);
  return &f.pages.emplace(index, std::move(page)).first->second;
}

ssize_t read_bytes(VirtualFile& f, std::uint64_t position, unsigned char* out, std::size_t n) {
  if (position >= f.size) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.size - position));
  std::size_t done = 0;
  while (done < n) {
    std::uint64_t at = position + done;
    std::uint64_t index = at / kPageBytes, within = at % kPageBytes;
    std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kPageBytes - within));
    auto found = f.pages.find(index);
    if (found != f.pages.end()) {
      std::memcpy(out + done, found->second.data.get() + at % kPageBytes, piece);
    } else if (at < f.base_size) {
      // Unchanged bytes come straight from the file: only written pages take memory.
      std::size_t from_file =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece, f.base_size - at));
      if (!journal::PreadAll(f.fd, out + done, from_file, at, "read failed")) {
        if (errno == 0) errno = EIO;
        return -1;
      }
      std::memset(out + done + from_file, 0, piece - from_file);
    } else {
      std::memset(out + done, 0, piece);  // a hole left by a write past the end
    }
    done += piece;
  }
  return static_cast<ssize_t>(n);
}

void drop_stage(VirtualFile& f) {
  f.rename_from.clear();
  if (f.staged_fd >= 0) ::close(f.staged_fd);
  f.staged_fd = -1;
}

ssize_t write_bytes(VirtualFile& f, std::uint64_t position, const unsigned char* in,
                    std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::uint64_t at = position + done;
    std::uint64_t index = at / kPageBytes, within = at % kPageBytes;
    std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kPageBytes - within));
    Page* page = load_page(f, index);
    if (page == nullptr) return -1;
    std::memcpy(page->data.get() + within, in + done, piece);
    std::uint64_t first = within / kGranuleBytes, last = (within + piece - 1) / kGranuleBytes;
    for (std::uint64_t g = first; g <= last; ++g) page->dirty |= std::uint64_t{1} << g;
    done += piece;
  }
  f.size = std::max<std::uint64_t>(f.size, position + n);
  if (n > 0 && !f.rename_from.empty()) {
    // Written again after a replacement: the staged temporary no longer holds the content, so
    // the commit writes this file whole and removes the temporary.
    drop_stage(f);
  }
  return static_cast<ssize_t>(n);
}

// Drops the whole content of a file: the original bytes stop showing through.
void replace_content(VirtualFile& f) {
  f.pages.clear();
  f.replaced = true;
  f.base_size = 0;
  f.size = 0;
  drop_stage(f);
}

ssize_t cookie_read(void* cookie, char* buffer, size_t n) {
  Cookie* c = static_cast<Cookie*>(cookie);
  if (!live(*c) || !c->readable) {
    errno = EBADF;
    return -1;
  }
  ssize_t got = read_bytes(*c->file, c->position, reinterpret_cast<unsigned char*>(buffer), n);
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
  ssize_t put =
      write_bytes(*c->file, c->position, reinterpret_cast<const unsigned char*>(buffer), n);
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
  errno = 0;
  f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd >= 0) {
    struct stat st;
    if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(f->fd);
      errno = error;
      return nullptr;
    }
    f->existed = f->on_disk = f->exists = true;
    f->original_size = f->base_size = f->size = static_cast<std::uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return nullptr;
  }
  current->files.emplace(suffix, f);
  return f;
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
  errno = 0;
  FILE* stream = fopencookie(cookie.get(), stdio_mode, io);
  if (stream == nullptr) return nullptr;
  if (kind == 'w') replace_content(*f);
  f->exists = true;
  std::setvbuf(stream, nullptr, _IOFBF, kStreamBuffer);
  cookie->stream = stream;
  current->streams.insert(stream);
  open_cookies->insert(cookie.release());
  return stream;
}

// Writes the whole content of a virtual file to fd and syncs it.
bool write_content(VirtualFile& f, int fd) {
  std::vector<unsigned char> chunk(
      std::min<std::uint64_t>(kApplyChunk, std::max<std::uint64_t>(f.size, 1)));
  for (std::uint64_t at = 0; at < f.size; at += chunk.size()) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), f.size - at));
    errno = 0;
    if (read_bytes(f, at, chunk.data(), n) != static_cast<ssize_t>(n))
      return failed("rename failed");
    if (!journal::PwriteAll(fd, chunk.data(), n, at, "rename failed")) return false;
  }
  errno = 0;
  return ::fsync(fd) == 0 || failed("rename failed");
}

// Stages the temporary of a replacement: its content goes to disk now, synced, so that a
// full disk shows when the file is replaced and the commit only has to rename it. Where the
// file system can, the staged file has no name until the commit, so that a crash before the
// commit leaves nothing behind. Returns the unnamed file's descriptor, -1 when the content went
// to the temporary's own name instead, or -2 with ErrorString set.
int stage(VirtualFile& f) {
  errno = 0;
  int fd = ::open(journal::FolderOf(f.path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    if (write_content(f, fd)) return fd;
    const char* why = ErrorString;
    ::close(fd);
    ErrorString = why;
    return -2;
  }
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    errno = 0;
    fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    SetErrorString("rename failed");
    return -2;
  }
  f.on_disk = true;
  f.existed = false;  // whatever the file held before is gone now
  bool ok = write_content(f, fd);
  const char* why = ErrorString;
  ::close(fd);
  if (ok) return -1;
  ::unlink(f.path.c_str());
  f.on_disk = false;
  ErrorString = why;
  return -2;
}

// Gives an unnamed staged file the temporary's name.
bool name_stage(int fd, const std::string& path) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    errno = 0;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST || attempt > 0) break;
    ::unlink(path.c_str());  // a temporary left by an older run; the journal holds it
  }
  return failed("rename failed");
}

// Reads a whole real file into a virtual file that it replaces.
bool load_whole(const std::string& path, VirtualFile& into) {
  errno = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("rename failed");
  std::vector<unsigned char> chunk(kApplyChunk);
  std::uint64_t at = 0;
  for (;;) {
    errno = 0;
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || write_bytes(into, at, chunk.data(), static_cast<std::size_t>(n)) < 0) {
      SetErrorString("rename failed");
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    at += static_cast<std::uint64_t>(n);
  }
  return journal::SyncAndClose(fd, "rename failed");
}

int replace_virtual(const std::string& temporary, const std::string& final_path) {
  std::string final_suffix = suffix_of(final_path);
  std::string temporary_suffix = suffix_of(temporary);
  std::shared_ptr<VirtualFile> to = virtual_file(final_path, final_suffix);
  if (!to) return fail("rename failed");
  if (!temporary_suffix.empty()) {
    std::shared_ptr<VirtualFile> from = virtual_file(temporary, temporary_suffix);
    if (!from) return fail("rename failed");
    if (!from->exists) {
      errno = ENOENT;
      return fail("rename failed");
    }
    if (from == to) return 1;
    int staged = stage(*from);
    if (staged == -2) return -1;
    // The final file takes the temporary's content; the temporary leaves the update's view.
    std::vector<unsigned char> content(from->size);
    if (read_bytes(*from, 0, content.data(), content.size()) !=
        static_cast<ssize_t>(content.size()))
      return fail("rename failed");
    replace_content(*to);
    if (write_bytes(*to, 0, content.data(), content.size()) < 0) {
      if (staged >= 0) ::close(staged);
      return fail("rename failed");
    }
    replace_content(*from);
    from->exists = false;
    to->staged_fd = staged;
  } else {
    replace_content(*to);
    if (!load_whole(temporary, *to)) return -1;
    current->outside_temporaries.push_back(temporary);
  }
  to->exists = true;
  to->rename_from = temporary;
  return 1;
}

// Runs of written bytes of a file, in order, as [start, end) pairs cut at the file's size.
std::vector<std::pair<std::uint64_t, std::uint64_t>> dirty_runs(const VirtualFile& f) {
  std::vector<std::uint64_t> indexes;
  for (const auto& [index, page] : f.pages)
    if (page.dirty != 0) indexes.push_back(index);
  std::sort(indexes.begin(), indexes.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t index : indexes) {
    std::uint64_t dirty = f.pages.at(index).dirty;
    for (std::uint64_t g = 0; g < 64; ++g) {
      if ((dirty >> g & 1) == 0) continue;
      std::uint64_t start = index * kPageBytes + g * kGranuleBytes;
      std::uint64_t end = std::min(start + kGranuleBytes, f.size);
      if (start >= end) continue;
      if (!runs.empty() && runs.back().second == start)
        runs.back().second = end;
      else
        runs.emplace_back(start, end);
    }
  }
  return runs;
}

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

// Ends the update: open streams stop working, the real files are let go.
void end_update() {
  for (auto& [suffix, f] : current->files) {
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
    drop_stage(*f);
    f->pages.clear();
  }
  delete current;
  current = nullptr;
}

// Removes what the update staged on disk before its commit (the temporaries of replacements).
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
  int fd = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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

  if (apply_changes(u, changed)) {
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
  std::vector<journal::FileImage> images;
  if (journal::Decode(image, &images) && journal::Restore(u.dbname, images) &&
      ::unlink(journal_path.c_str()) == 0)
    journal::SyncFolder(folder);
  ErrorString = why;
  return -1;
}

}  // namespace

FILE* Open_Database_File(const char* path, const char* mode) {
  if (current) {
    std::string suffix = suffix_of(path);
    if (!suffix.empty()) return open_virtual(path, suffix, mode);
  }
  return std::fopen(path, mode);
}

int Replace_Database_File(const char* temporary_path, const char* final_path) {
  if (current && !suffix_of(final_path).empty()) return replace_virtual(temporary_path, final_path);
  errno = 0;
  if (std::rename(temporary_path, final_path) != 0) return fail("rename failed");
  return 1;
}

int Recover_Database(const char* dbname) {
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

int Begin_Database_Update(const char* dbname) {
  if (current) {
    ErrorString = "a database update is already in progress";
    return -1;
  }
  if (Recover_Database(dbname) < 0) return -1;
  auto u = std::make_unique<Update>();
  u->generation = ++last_generation;
  u->dbname = dbname;
  current = u.release();
  return 1;
}

int Commit_Database_Update(void) {
  if (!current) {
    ErrorString = "no database update in progress";
    return -1;
  }
  int result = commit(*current);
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
