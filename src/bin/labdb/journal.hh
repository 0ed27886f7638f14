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
bool Decode(std::span<const unsigned char> bytes, std::vector<FileImage>* images);

// True when a suffix may name a database file beside its journal: nonempty, short, no '/' and
// no NUL, and not the journal's own suffix.
bool ValidSuffix(const std::string& suffix);

// The journal's name for the database with base name dbname, and the folder that holds both.
std::string JournalPath(const std::string& dbname);
std::string FolderOf(const std::string& path);

// Puts every image back (files that did not exist are removed), syncs them and their folder.
// Returns true, or false with ErrorString set.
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
