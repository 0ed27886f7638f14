// The phonetic context database layer: phoneme index, context base and file-ID base records.
#include "phonebase.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "c_boundary.hh"
#include "dbstream.h"
#include "errorstr.h"
#include "hostorder.h"
#include "plumbing.hh"

// Loads, searches, grows and rewrites a table of named index entries, and reads and writes
// fixed-size context and file-ID records by number. Bytes from a file pass through a decode
// function that turns them to host order, and writers stamp the host's order byte before an encode
// function lays the fields out. Streams come from Open_Database_File, so the same code serves
// inside and outside an update. The order byte machineorder, the creation switch and the entry
// count buffersize are shared globals. An index must be read before names are looked up or the
// table is written, because that read sets buffersize.
char machineorder;
// Zero makes a missing file or unknown phoneme an error; any other value lets the open, read and
// lookup functions create it.
int CREATE_DATABASE;
IndexEntry* PhonemeIndex;
// One link per index entry, parallel to the table: the entry's lastlink when the index was read,
// or -1 for a free slot.
int* PreviousLink;
// Number of slots in the table and in its links, free ones included. There is one count for the
// process, so reading a second index replaces it and the first table can no longer be searched or
// written correctly.
int buffersize;

namespace {

constexpr std::size_t kIndexEntryBytes = INDEX_ENTRY_BYTES;
constexpr std::size_t kContextRecordBytes = CONTEXT_RECORD_BYTES;
constexpr std::size_t kFileIDRecordBytes = FILEID_RECORD_BYTES;
constexpr int kNameBytes = 23;  // the name field, terminating NUL included
// A created index starts with this many free slots, all of them written to the file.
constexpr int kNewIndexEntries = 20;
// Slots added to the table and its links together when a new name finds no free slot.
constexpr int kIndexGrowth = 20;
constexpr int kMaxPhonemes = 32767;  // phoneme numbers live in 16-bit record fields

// The in-memory structs are the on-disk layouts; they are still encoded field by field so that
// padding never reaches a file and a record of the other byte order can be turned around.
static_assert(sizeof(int) == 4 && sizeof(short) == 2 && sizeof(float) == 4);
static_assert(sizeof(IndexEntry) == kIndexEntryBytes);
// The codecs below use these offsets as plain numbers, so a changed struct must stop the build
// here.
static_assert(offsetof(IndexEntry, ph_name) == 1 && offsetof(IndexEntry, firstlink) == 24 &&
              offsetof(IndexEntry, lastlink) == 28);
static_assert(sizeof(ContextRecord) == kContextRecordBytes);
// Decode_Context_Records copies whole records into the struct and clears the gaps between these
// fields, so it relies on this exact layout.
static_assert(offsetof(ContextRecord, from_file_id) == 4 &&
              offsetof(ContextRecord, prevlink) == 8 && offsetof(ContextRecord, nextlink) == 12 &&
              offsetof(ContextRecord, ph_curr) == 16 && offsetof(ContextRecord, startloc) == 20 &&
              offsetof(ContextRecord, endloc) == 24 && offsetof(ContextRecord, ph_prev) == 28 &&
              offsetof(ContextRecord, prev_start) == 32 && offsetof(ContextRecord, ph_next) == 36 &&
              offsetof(ContextRecord, next_end) == 40 &&
              offsetof(ContextRecord, ph_prevlink) == 44 &&
              offsetof(ContextRecord, ph_nextlink) == 48);
static_assert(sizeof(FileIDRecord) == kFileIDRecordBytes);
static_assert(offsetof(FileIDRecord, directory) == 200 &&
              offsetof(FileIDRecord, headorder) == 400 &&
              offsetof(FileIDRecord, start_point) == 404 &&
              offsetof(FileIDRecord, reserved) == 408);

using speechkit::CHeap;  // memory handed to the program on success
using speechkit::fail_with;
using File = speechkit::FileGuard;

// Whether a record stamped with order byte `order` must be turned around on this host.
bool must_swap(char order) { return (order != 0) != (machineorder != 0); }

// The swaps work on unsigned values, so a sign bit that lands in another byte does no harm.
std::uint32_t swap32(std::uint32_t v) { return __builtin_bswap32(v); }
std::uint16_t swap16(std::uint16_t v) { return __builtin_bswap16(v); }

// Goes through memcpy because a field in a byte buffer need not be aligned. Example on a
// little-endian host with swap set: bytes 00 00 00 05 load as 0x05000000 and swap32 gives 5.
int get_int(const unsigned char* at, bool swap) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  if (swap) v = swap32(v);
  int out;
  std::memcpy(&out, &v, 4);
  return out;
}

short get_short(const unsigned char* at, bool swap) {
  std::uint16_t v;
  std::memcpy(&v, at, 2);
  if (swap) v = swap16(v);
  short out;
  std::memcpy(&out, &v, 2);
  return out;
}

// Writes host order without any swap, so the record's order byte must be machineorder by the time
// it is encoded.
void put_int(unsigned char* at, int v) { std::memcpy(at, &v, 4); }
void put_short(unsigned char* at, short v) { std::memcpy(at, &v, 2); }

// Values come out in host order, but headorder keeps the byte from the file. An entry from the
// other byte order must therefore be restamped before it is written again, as write_index does.
void decode_entry(const unsigned char* b, IndexEntry* e) {
  e->headorder = static_cast<char>(b[0]);
  // The field is copied as it is, with no NUL added, so later comparisons have to stay within
  // kNameBytes.
  std::memcpy(e->ph_name, b + 1, kNameBytes);
  const bool swap = must_swap(e->headorder);
  e->firstlink = get_int(b + 24, swap);
  e->lastlink = get_int(b + 28, swap);
}

void encode_entry(const IndexEntry& e, unsigned char* b) {
  b[0] = static_cast<unsigned char>(e.headorder);
  std::memcpy(b + 1, e.ph_name, kNameBytes);
  put_int(b + 24, e.firstlink);
  put_int(b + 28, e.lastlink);
}

// An empty name is what marks a slot as free; -1 in the links means no record, since 0 is a valid
// record number.
void free_slot(IndexEntry* e) {
  std::memset(e, 0, sizeof *e);
  e->headorder = machineorder;
  e->firstlink = -1;
  e->lastlink = -1;
}

void decode_context(const unsigned char* b, ContextRecord* r) {
  // Clears the padding too, so that decoded records with equal fields are equal byte for byte.
  std::memset(r, 0, sizeof *r);
  r->headorder = static_cast<char>(b[0]);
  const bool s = must_swap(r->headorder);
  r->from_file_id = get_int(b + 4, s);
  r->prevlink = get_int(b + 8, s);
  r->nextlink = get_int(b + 12, s);
  r->ph_curr = get_short(b + 16, s);
  r->startloc = get_int(b + 20, s);
  r->endloc = get_int(b + 24, s);
  r->ph_prev = get_short(b + 28, s);
  r->prev_start = get_int(b + 32, s);
  r->ph_next = get_short(b + 36, s);
  r->next_end = get_int(b + 40, s);
  r->ph_prevlink = get_int(b + 44, s);
  r->ph_nextlink = get_int(b + 48, s);
}

void encode_context(const ContextRecord& r, unsigned char* b) {
  // The gaps after the order byte and after each short are never assigned below; without this,
  // stale stack bytes would reach the file.
  std::memset(b, 0, kContextRecordBytes);
  b[0] = static_cast<unsigned char>(r.headorder);
  put_int(b + 4, r.from_file_id);
  put_int(b + 8, r.prevlink);
  put_int(b + 12, r.nextlink);
  put_short(b + 16, r.ph_curr);
  put_int(b + 20, r.startloc);
  put_int(b + 24, r.endloc);
  put_short(b + 28, r.ph_prev);
  put_int(b + 32, r.prev_start);
  put_short(b + 36, r.ph_next);
  put_int(b + 40, r.next_end);
  put_int(b + 44, r.ph_prevlink);
  put_int(b + 48, r.ph_nextlink);
}

void decode_fileid(const unsigned char* b, FileIDRecord* r) {
  std::memset(r, 0, sizeof *r);
  // Both names are fixed 200-byte fields and may fill them without a NUL.
  std::memcpy(r->filename, b, sizeof r->filename);
  std::memcpy(r->directory, b + 200, sizeof r->directory);
  r->headorder = static_cast<char>(b[400]);
  const bool swap = must_swap(r->headorder);
  r->start_point = get_int(b + 404, swap);
  float reserved;
  std::memcpy(&reserved, b + 408, 4);
  // The float is loaded with its bytes as stored, so SWAPF has to turn it for a record of the
  // other order.
  r->reserved = swap ? SWAPF(reserved) : reserved;
}

void encode_fileid(const FileIDRecord& r, unsigned char* b) {
  std::memset(b, 0, kFileIDRecordBytes);
  std::memcpy(b, r.filename, sizeof r.filename);
  std::memcpy(b + 200, r.directory, sizeof r.directory);
  b[400] = static_cast<unsigned char>(r.headorder);
  put_int(b + 404, r.start_point);
  std::memcpy(b + 408, &r.reserved, 4);
}

// Seeks to record n of size bytes; false (with errno from the seek) when that is impossible.
bool seek_record(FILE* stream, int n, std::size_t size) {
  // Leaves errno untouched, which is why read_record and write_record test for a negative n
  // themselves first.
  if (n < 0) return false;
  errno = 0;
  // Record numbers count from 0: with size 100, record 3 starts at byte 300. Widening to long
  // before multiplying keeps large numbers from overflowing int where long is wider. The seek also
  // provides the repositioning that stdio requires between reading and writing an update stream.
  return std::fseek(stream, static_cast<long>(n) * static_cast<long>(size), SEEK_SET) == 0;
}

// Reads record n of size bytes into bytes. Returns 1, or -1 with ErrorString set to text (by
// the error rule after a failed seek or read; the text itself for a negative n).
int read_record(FILE* stream, int n, unsigned char* bytes, std::size_t size, const char* text) {
  if (n < 0) {
    ErrorString = text;
    return -1;
  }
  if (!seek_record(stream, n, size)) return fail_with(-1, text);
  // Cleared before each call so that the error rule cannot pick up an errno left by earlier work;
  // a short file, for instance, need not set it.
  errno = 0;
  // A record cut off by the end of the file counts as a failure, and the buffer may then be partly
  // filled, so callers decode only after a 1.
  if (std::fread(bytes, size, 1, stream) != 1) return fail_with(-1, text);
  return 1;
}

// Writes bytes as record n of size bytes, with the failures of read_record.
int write_record(FILE* stream, int n, const unsigned char* bytes, std::size_t size,
                 const char* text) {
  if (n < 0) {
    ErrorString = text;
    return -1;
  }
  if (!seek_record(stream, n, size)) return fail_with(-1, text);
  errno = 0;
  // Success means stdio accepted the bytes. They may still be buffered, so a disk error can
  // surface as late as the flush or the close.
  if (std::fwrite(bytes, size, 1, stream) != 1) return fail_with(-1, text);
  return 1;
}

// Both halves of an index read: the table and PreviousLink, or null after a failure.
int finish_index(File file, CHeap<IndexEntry> table, int count, IndexEntry** table_out,
                 int** links_out) {
  // Takes over the file and the table by value: on failure both are released here and the caller's
  // pointers stay as they were.
  errno = 0;
  // Asks for at least one element because calloc of zero may return null, which would look like
  // lack of memory for an empty index.
  CHeap<int> links(static_cast<int*>(std::calloc(count > 0 ? count : 1, sizeof(int))));
  if (!links) return fail_with(-1, "Read_Index_File: PreviousLink -- malloc failed");
  for (int k = 0; k < count; ++k)
    links.get()[k] = table.get()[k].ph_name[0] == '\0' ? -1 : table.get()[k].lastlink;
  file.reset();
  // Set after the last step that can fail, so a failed read leaves the count matching the table
  // already in use.
  buffersize = count;
  *table_out = table.release();
  *links_out = links.release();
  return 1;
}

// Writes a table of free slots at once, so the new file already holds 20 whole entries and reads
// back as a normal index.
int create_index(const char* path, IndexEntry** table_out, int** links_out) {
  std::fputs("Assuming file does not exist --> attempting to create\n", stderr);
  errno = 0;
  File file(Open_Database_File(path, "wb"));
  if (!file) return fail_with(-1, "Error creating Index File");
  errno = 0;
  CHeap<IndexEntry> table(
      static_cast<IndexEntry*>(std::calloc(kNewIndexEntries, sizeof(IndexEntry))));
  if (!table) return fail_with(-1, "Read_Index_File: PhonemeIndex -- malloc failed");
  for (int k = 0; k < kNewIndexEntries; ++k) {
    free_slot(&table.get()[k]);
    unsigned char bytes[kIndexEntryBytes];
    encode_entry(table.get()[k], bytes);
    errno = 0;
    if (std::fwrite(bytes, kIndexEntryBytes, 1, file.get()) != 1)
      return fail_with(-1, "Read_Index_File -- write file io error");
  }
  errno = 0;
  // finish_index closes the stream without looking at the result, so buffered write errors have to
  // be caught here.
  if (std::fflush(file.get()) != 0) return fail_with(-1, "Read_Index_File -- write file io error");
  return finish_index(std::move(file), std::move(table), kNewIndexEntries, table_out, links_out);
}

// Opens a base for update; a program that only reads (outside an update) and may not write the
// base gets it for reading, so that a read-only database can be checked and dumped.
FILE* open_base(const char* path) {
  // Read-only access is tried just for the three permission errors. A missing file returns null
  // straight away, which lets the caller decide whether to create it.
  errno = 0;
  FILE* f = Open_Database_File(path, "r+b");
  if (f != nullptr || Database_Update_In_Progress() != 0 || CREATE_DATABASE != 0 ||
      (errno != EACCES && errno != EROFS && errno != EPERM))
    return f;
  errno = 0;
  return Open_Database_File(path, "rb");
}

}  // namespace

// On success the caller owns both arrays. They come from calloc because Retrieve_Phoneme_Index may
// later pass them to realloc. On failure neither output is touched.
int Read_Index_File(const char* path, IndexEntry** table_out, int** links_out) {
  errno = 0;
  File file(Open_Database_File(path, "rb"));
  if (!file) {
    if (CREATE_DATABASE == 0) return fail_with(-1, "Could not open Index File for read");
    return create_index(path, table_out, links_out);
  }
  // A partial entry at the end of the file is left out of the count and ignored.
  const long entries = Count_Records(file.get(), INDEX_ENTRY_BYTES, nullptr);
  if (entries < 0) return fail_with(-1, "Read_Index_File -- read file io error");
  // Phoneme numbers stop at 32767: a longer index is damage, refused before it costs memory.
  if (entries > kMaxPhonemes) {
    ErrorString = "Read_Index_File -- index longer than 32767 entries";
    return -1;
  }
  const int count = static_cast<int>(entries);
  errno = 0;
  // Count_Records leaves the stream at its end, so it must go back before the entries are read.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0)
    return fail_with(-1, "Read_Index_File -- read file io error");
  errno = 0;
  CHeap<IndexEntry> table(
      static_cast<IndexEntry*>(std::calloc(count > 0 ? count : 1, sizeof(IndexEntry))));
  if (!table) return fail_with(-1, "Read_Index_FIlee: PhonemeIndex -- malloc failed");
  for (int k = 0; k < count; ++k) {
    unsigned char entry[kIndexEntryBytes];
    errno = 0;
    if (std::fread(entry, kIndexEntryBytes, 1, file.get()) != 1)
      return fail_with(-1, "Read_Index_File -- read file io error");
    decode_entry(entry, &table.get()[k]);
  }
  return finish_index(std::move(file), std::move(table), count, table_out, links_out);
}

namespace {

int write_index(const char* path, IndexEntry* table) {
  // The new index goes to a file of its own beside the old one and replaces it whole only once
  // it is complete and on disk.
  const std::string temporary = std::string(path) + ".tmp";
  // The ending matters: journal::ValidSuffix accepts .ndx.tmp as the one temporary name, so
  // another ending would make a journal that names this file fail to decode.
  errno = 0;
  FILE* raw = Open_Database_File(temporary.c_str(), "wb");
  if (raw == nullptr) return fail_with(-1, "Could not open Index File for Update");
  File file(raw);
  auto give_up = [&](const char* text) {
    // The message is set before the cleanup, since closing and removing may change the errno it
    // depends on.
    SetErrorString(text);
    file.reset();
    std::remove(temporary.c_str());
    return -1;
  };
  for (int k = 0; k < buffersize; ++k) {
    // This changes the caller's table as well. Entries read in the other byte order hold
    // host-order values by now, and their old stamp would make the next reader swap them wrongly.
    table[k].headorder = machineorder;
    unsigned char bytes[kIndexEntryBytes];
    encode_entry(table[k], bytes);
    errno = 0;
    if (std::fwrite(bytes, kIndexEntryBytes, 1, file.get()) != 1)
      return give_up("Write_Index_File -- write file io error");
  }
  errno = 0;
  if (std::fflush(file.get()) != 0) return give_up("Write_Index_File -- write file io error");
  // fflush only hands the bytes to the system; the sync puts them on disk before the rename can
  // make them the index. A stream without a descriptor gives -1 and skips it, and EINVAL and EROFS
  // are let through as files that cannot be synced.
  const int fd = fileno(file.get());
  errno = 0;
  if (fd >= 0 && fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
    return give_up("Write_Index_File -- write file io error");
  errno = 0;
  // The guard gives up the stream first so that it is not closed twice, and the result is checked
  // because closing can still report a write error.
  if (std::fclose(file.release()) != 0) {
    SetErrorString("Write_Index_File -- write file io error");
    std::remove(temporary.c_str());
    return -1;
  }
  // Replace_Database_File sets ErrorString itself, so only the temporary is left to clean up.
  if (Replace_Database_File(temporary.c_str(), path) != 1) {
    std::remove(temporary.c_str());
    return -1;
  }
  return 1;
}

}  // namespace

// Building the temporary's name can throw; the wrapper turns an exception into -1 so that none
// reaches the caller.
int Write_Index_File(const char* path, IndexEntry* table) {
  return dbboundary::without_throwing(-1, "Could not open Index File for Update",
                                      [&] { return write_index(path, table); });
}

// Returns the phoneme's number, which is its slot plus one. With names in slots 0 and 1, looking
// up the second gives 2, and a new name takes slot 2 and gives 3. Growing may move both arrays, so
// the caller must use the updated pointers afterwards.
int Retrieve_Phoneme_Index(const char* name, IndexEntry** table_place, int** links_place) {
  // The limit is 22 characters, which leaves room for the NUL in the 23-byte field.
  if (std::strlen(name) >= static_cast<std::size_t>(kNameBytes)) {
    ErrorString = "Phoneme name longer than 22 characters";
    return -1;
  }
  IndexEntry* table = *table_place;
  int position = 0;
  for (; position < buffersize; ++position) {
    // The first free slot ends the search, so used slots must stay packed at the front; a name
    // behind a gap would not be found.
    if (table[position].ph_name[0] == '\0') break;
    if (std::strncmp(table[position].ph_name, name, kNameBytes) == 0) return position + 1;
  }
  // Slot 32767 would become number 32768, which does not fit the 16-bit phoneme fields of a
  // context record.
  if (position + 1 > kMaxPhonemes) {
    std::fputs("MAJOR ERROR, ABORTING EVERYTHING -- INDEX FILE FULL\n", stderr);
    std::exit(1);
  }
  if (CREATE_DATABASE == 0) {
    ErrorString = "Phoneme does not exist in given phoneme index file";
    return -1;
  }
  // The loop ran through every slot without meeting a free one, so the table has to grow before
  // the name can be stored.
  if (position == buffersize) {
    const std::size_t grown = static_cast<std::size_t>(buffersize) + kIndexGrowth;
    errno = 0;
    auto* bigger = static_cast<IndexEntry*>(std::realloc(*table_place, grown * sizeof(IndexEntry)));
    if (bigger == nullptr)
      return fail_with(-1, "Retrieve_Phoneme_Index:PhonemeIndex - realloc failed");
    *table_place = bigger;  // still buffersize entries in use until both tables have grown
    errno = 0;
    auto* links = static_cast<int*>(std::realloc(*links_place, grown * sizeof(int)));
    if (links == nullptr)
      return fail_with(-1, "Retrieve_Phoneme_Index:PreviousLink - realloc failed");
    *links_place = links;
    // realloc leaves the added part uninitialised, and the empty names set here are what later
    // searches stop at.
    for (std::size_t k = static_cast<std::size_t>(buffersize); k < grown; ++k) {
      free_slot(&bigger[k]);
      links[k] = -1;
    }
    buffersize = static_cast<int>(grown);
    // realloc may have moved the block, so the old pointer must not be used below.
    table = bigger;
  }
  IndexEntry* slot = &table[position];
  slot->headorder = machineorder;
  // The whole field goes to the file, so bytes left behind the name in a reused slot are cleared
  // first.
  std::memset(slot->ph_name, 0, sizeof slot->ph_name);
  std::memcpy(slot->ph_name, name, std::strlen(name));
  slot->firstlink = -1;
  return position + 1;
}

// Hands over the stream positioned at the end of the file. *stream is set only on success.
int Open_Contextual_Base(FILE** stream, const char* path) {
  errno = 0;
  FILE* f = open_base(path);
  if (f == nullptr) {
    if (CREATE_DATABASE == 0) return fail_with(-1, "Could not open data base.");
    std::fputs("Assuming database does not exist --> attempting to create\n", stderr);
    errno = 0;
    f = Open_Database_File(path, "w+b");
    if (f == nullptr) return fail_with(-1, "error creating contextual data base");
  }
  std::fseek(f, 0, SEEK_END);
  *stream = f;
  return 1;
}

// The pointer is cleared even when fclose fails, because the stream is gone either way. Closing
// again then returns EOF instead of touching it.
int Close_Contextual_Base(FILE** stream) {
  if (*stream == nullptr) return EOF;
  const int result = std::fclose(*stream);
  *stream = nullptr;
  return result;
}

// n counts from 0. *record is left alone unless the whole record was read.
int Read_Context_Record(FILE* stream, ContextRecord* record, int n) {
  unsigned char bytes[kContextRecordBytes];
  if (read_record(stream, n, bytes, sizeof bytes, "Read_Context_Record -- read file io error") != 1)
    return -1;
  decode_context(bytes, record);
  return 1;
}

int Write_Context_Record(FILE* stream, ContextRecord record, int n) {
  // The record is a copy, so the caller's order byte is unchanged. The stamp has to match the
  // host-order bytes that encode_context writes, above all for a record read in the other order.
  record.headorder = machineorder;
  unsigned char bytes[kContextRecordBytes];
  encode_context(record, bytes);
  return write_record(stream, n, bytes, sizeof bytes,
                      "Write_Context_Record -- write file io error");
}

// Changes record i's nextlink to v by rewriting the whole record, which also converts a record of
// the other byte order to this host's. The stream ends up positioned at record v.
int Update_Context_Record(FILE* stream, int i, int v) {
  ContextRecord record;
  if (Read_Context_Record(stream, &record, i) != 1) return -1;
  record.nextlink = v;
  if (Write_Context_Record(stream, record, i) != 1) return -1;
  if (!seek_record(stream, v, kContextRecordBytes))
    return fail_with(-1, "Write_Context_Record -- write file io error");
  return 1;
}

void Print_Context_Record(ContextRecord r) {
  // The cast gives the same output whether plain char is signed or not: a byte of 0xFF prints as
  // -1 on each platform.
  std::fprintf(stderr, "headorder   : %d\n",
               static_cast<int>(static_cast<signed char>(r.headorder)));
  std::fprintf(stderr, "from_file_id: %d\n", r.from_file_id);
  std::fprintf(stderr, "prevlink    : %d\n", r.prevlink);
  std::fprintf(stderr, "nextlink    : %d\n", r.nextlink);
  std::fprintf(stderr, "ph_curr     : %d\n", r.ph_curr);
  std::fprintf(stderr, "startloc    : %d\n", r.startloc);
  std::fprintf(stderr, "endloc      : %d\n", r.endloc);
  std::fprintf(stderr, "ph_prev     : %d\n", r.ph_prev);
  std::fprintf(stderr, "prev_start  : %d\n", r.prev_start);
  std::fprintf(stderr, "ph_next     : %d\n", r.ph_next);
  std::fprintf(stderr, "next_end    : %d\n", r.next_end);
  std::fprintf(stderr, "ph_prevlink : %d\n", r.ph_prevlink);
  std::fprintf(stderr, "ph_nextlink : %d\n", r.ph_nextlink);
  std::fputs("\n", stderr);
}

// Works like Open_Contextual_Base, except that failing to create the file ends the program instead
// of returning -1.
int Open_FileID_Base(FILE** stream, const char* path) {
  errno = 0;
  FILE* f = open_base(path);
  if (f == nullptr) {
    if (CREATE_DATABASE == 0) return fail_with(-1, "Could not open ID File.");
    std::fputs("Assuming ID File does not exist --> attempting to create\n", stderr);
    errno = 0;
    f = Open_Database_File(path, "w+b");
    if (f == nullptr) {
      SetErrorString("error creating id data base.");
      std::exit(1);
    }
  }
  std::fseek(f, 0, SEEK_END);
  *stream = f;
  return 1;
}

int Close_FileID_Base(FILE** stream) { return Close_Contextual_Base(stream); }

int Read_FileID_Record(FILE* stream, FileIDRecord* record, int n) {
  unsigned char bytes[kFileIDRecordBytes];
  if (read_record(stream, n, bytes, sizeof bytes, "Read_FileID_Record -- read file io error") != 1)
    return -1;
  decode_fileid(bytes, record);
  return 1;
}

int Write_FileID_Record(FILE* stream, FileIDRecord record, int n) {
  // Stamps the local copy for the same reason as Write_Context_Record: encode_fileid writes host
  // order.
  record.headorder = machineorder;
  unsigned char bytes[kFileIDRecordBytes];
  encode_fileid(record, bytes);
  return write_record(stream, n, bytes, sizeof bytes, "Write_FileID_Record -- write file io error");
}

void Print_FileID_Record(FileIDRecord r) {
  // The names are printed within their fields, so a name without its NUL cannot run on.
  std::fprintf(stderr, "directory  : %.200s\n", r.directory);
  std::fprintf(stderr, "filename   : %.200s\n", r.filename);
  std::fprintf(stderr, "headorder  : %d\n",
               static_cast<int>(static_cast<signed char>(r.headorder)));
  std::fprintf(stderr, "start_point: %d\n", r.start_point);
}

// Counts whole records and moves the stream to its end. For 70 bytes and 32-byte records the
// result is 2, and *extra, when asked for, is 6. Returns -1 with the errno of the failed call and
// leaves *extra unset.
long Count_Records(FILE* stream, long record_bytes, long* extra) {
  errno = 0;
  if (std::fseek(stream, 0, SEEK_END) != 0) return -1;
  errno = 0;
  const long bytes = std::ftell(stream);
  if (bytes < 0) return -1;
  if (extra != nullptr) *extra = bytes % record_bytes;
  return bytes / record_bytes;
}

// Positions count from 1 while Read_FileID_Record counts from 0, so a result of 5 is record 4
// there. The scan is linear and returns the first match; -1 covers no match as well as a failed
// seek or read.
int Return_FileID(FILE* stream, FileIDRecord key) {
  if (std::fseek(stream, 0, SEEK_SET) != 0) return -1;
  unsigned char bytes[kFileIDRecordBytes];
  for (int position = 1; std::fread(bytes, kFileIDRecordBytes, 1, stream) == 1; ++position) {
    // Only the two name fields are compared, straight from the raw bytes, so the record's byte
    // order does not matter. The bound of 200 stops at the field's end when there is no NUL.
    if (std::strncmp(reinterpret_cast<const char*>(bytes), key.filename, 200) == 0 &&
        std::strncmp(reinterpret_cast<const char*>(bytes) + 200, key.directory, 200) == 0)
      return position;
    // Stops before the increment would overflow int.
    if (position == INT_MAX) break;
  }
  return -1;
}

// Needs a full record of CONTEXT_RECORD_BYTES at bytes, as no length is passed to check.
void Decode_Context_Record(const unsigned char* bytes, ContextRecord* record) {
  decode_context(bytes, record);
}

// The order is tested per record, so one block may mix records of both byte orders. The two arrays
// must not overlap, because the fast path uses memcpy.
void Decode_Context_Records(const unsigned char* bytes, int count, ContextRecord* records) {
  // A record in this host's order is the struct itself (the layout is checked above), so it is
  // copied whole; only its padding is cleared, as decode_context leaves it.
  for (int i = 0; i < count; ++i) {
    const unsigned char* b = bytes + std::size_t(i) * kContextRecordBytes;
    ContextRecord* r = records + i;
    if (must_swap(static_cast<char>(b[0]))) {
      decode_context(b, r);
      continue;
    }
    std::memcpy(r, b, kContextRecordBytes);
    unsigned char* raw = reinterpret_cast<unsigned char*>(r);
    // Bytes 1 to 3 lie between the order byte and from_file_id at 4. The pairs at 18, 30 and 38
    // follow the shorts at 16, 28 and 36.
    std::memset(raw + 1, 0, 3);
    std::memset(raw + 18, 0, 2);
    std::memset(raw + 30, 0, 2);
    std::memset(raw + 38, 0, 2);
  }
}

void Decode_FileID_Record(const unsigned char* bytes, FileIDRecord* record) {
  decode_fileid(bytes, record);
}
