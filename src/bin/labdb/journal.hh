// The rollback journal of a database update: its file format, and putting the saved original
// images back. Private to the database stream layer.
#ifndef SRC_BIN_LABDB_JOURNAL_HH_
#define SRC_BIN_LABDB_JOURNAL_HH_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace journal {

// One run of original bytes of a file.
struct Extent {
  std::uint64_t offset = 0;
  std::span<const unsigned char> bytes;
};

// What a file of the database was before the update: absent, or original_size bytes long with
// the original bytes of every region that the update may overwrite, cut off or remove.
struct FileImage {
  std::string suffix;  // the file name is the database's base name followed by this
  bool existed = false;
  std::uint64_t original_size = 0;
  std::vector<Extent> extents;
};

// Builds a journal in memory, file after file, extent after extent; the original bytes are read
// straight into the journal's own buffer.
class Writer {
 public:
  Writer();
  void BeginFile(const std::string& suffix, bool existed, std::uint64_t original_size);
  // Room for `length` original bytes at `offset` of the current file; the caller fills it.
  unsigned char* AddExtent(std::uint64_t offset, std::uint64_t length);
  // Closes the journal (counts, checksums) and returns its bytes.
  const std::vector<unsigned char>& Finish();

 private:
  void PatchExtentCount();
  std::vector<unsigned char> bytes_;
  std::size_t file_count_ = 0;
  std::size_t extent_count_at_ = 0;  // where the current file's extent count is stored
  std::uint32_t extent_count_ = 0;
};

// Reads a journal. False when it is incomplete or damaged (wrong magic, length or checksum, or
// a name or extent that does not belong to a database file): such a journal was never synced,
// so no file was changed after it was begun. The images point into `bytes`.
// *whole (when not null) tells whether the checksums held, so that a journal written whole but
// naming something else can be told from one cut short.
bool Decode(std::span<const unsigned char> bytes, std::vector<FileImage>* images,
            bool* whole = nullptr);

// True when a suffix names a file that an update makes: .ndx, .dbf, .id or the index's temporary
// .ndx.tmp.
bool ValidSuffix(const std::string& suffix);

// Checks a decoded journal against the files beside it: no file named twice, every file it
// names a regular file or absent (never a link, FIFO or device), and no original size that would
// grow a file beyond what the journal holds for it. Null when it may be put back, else why not.
const char* Check(const std::string& dbname, const std::vector<FileImage>& images);

// Whether bytes that do not decode are a journal cut short by a crash before its sync (a prefix
// of the magic, or zeros), as opposed to a file this layer did not write.
bool LooksCutShort(std::span<const unsigned char> bytes);

// The journal's name for the database with base name dbname, and the folder that holds both.
std::string JournalPath(const std::string& dbname);
std::string FolderOf(const std::string& path);

// Puts every image back (files that did not exist are removed), syncs them and their folder;
// the files are opened without following links and only regular files are written. Returns
// true, or false with ErrorString set.
bool Restore(const std::string& dbname, const std::vector<FileImage>& images);

// Small system-call helpers that loop over short writes and set ErrorString on failure.
bool WriteAll(int fd, const unsigned char* data, std::size_t length, const char* fixed_text);
bool PwriteAll(int fd, const unsigned char* data, std::size_t length, std::uint64_t offset,
               const char* fixed_text);
bool PreadAll(int fd, unsigned char* data, std::size_t length, std::uint64_t offset,
              const char* fixed_text);
bool SyncFolder(const std::string& folder);
bool SyncAndClose(int fd, const char* fixed_text);

}  // namespace journal

#endif  // SRC_BIN_LABDB_JOURNAL_HH_
