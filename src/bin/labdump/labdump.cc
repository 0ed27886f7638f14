// labdump: writes every utterance of a phonetic context database out as a vavo label file,
// named after the last component of its file-ID record's filename, in the current directory.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "dbnames.h"
#include "dbstream.h"
#include "errorstr.h"
#include "hostorder.h"
#include "labdump_extract.h"
#include "phonebase.h"
#include "tier.h"

namespace {

constexpr const char* kOptions = "h";
constexpr int kNameBuffer = 200;
constexpr float kFrameLength = 1.0f;  // the database keeps milliseconds

}  // namespace

char dbname[DB_NAME_BYTES];
char contextfilename[DB_NAME_BYTES];
char indexfilename[DB_NAME_BYTES];
char fileidfilename[DB_NAME_BYTES];
FILE* contextfile;
FILE* idfile;

namespace {

[[noreturn]] void Usage() {
  std::fputs(
      "Usage: labdump {dbname}\n"
      "\n"
      "dbname: name of data base to search\n"
      "\n"
      " \t -h Help. This help message\n",
      stderr);
  std::exit(1);
}

void get_comline(int argc, char** argv) {
  while (getopt(argc, argv, kOptions) != -1) Usage();
  if (argc - optind != 1) Usage();
  const char* name = argv[optind];
  // The base name and its longest extension must fit the file-name buffers.
  if (Make_Database_Names(name, dbname, contextfilename, indexfilename, fileidfilename) != 1)
    Usage();
}

void release_index() {
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  PhonemeIndex = nullptr;
  PreviousLink = nullptr;
}

// The last path component of a filename field, which may lack its terminator.
void output_name(const FileIDRecord& record, char* out) {
  const std::size_t length = strnlen(record.filename, sizeof record.filename);
  std::size_t start = length;
  while (start > 0 && record.filename[start - 1] != '/') --start;
  std::memcpy(out, record.filename + start, length - start);
  out[length - start] = '\0';
}

bool usable_name(const char* name) {
  return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// A name as messages show it: control characters as \n, \t or \ooo, so that a damaged or
// hostile name cannot end a line or move the terminal's cursor.
std::string shown(const char* name) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if (*p == '\n') {
      out += "\\n";
    } else if (*p == '\t') {
      out += "\\t";
    } else if (*p < 0x20 || *p == 0x7f) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", *p);
      out += octal;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

// The path of a file as it would be named in its folder's real path; empty when the folder
// cannot be resolved.
std::string place_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  char* real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string place =
      std::string(real) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::free(real);
  return place;
}

// The database's own files, journal and lock, as places; an output there would destroy them.
std::vector<std::string> database_places() {
  std::vector<std::string> places;
  for (const char* suffix : {".ndx", ".dbf", ".id", ".ndx.tmp", ".jnl", ".lock"}) {
    const std::string place = place_of(std::string(dbname) + suffix);
    if (!place.empty()) places.push_back(place);
  }
  return places;
}

// Why name may not be written, or null: it is one of the database's files, or something other
// than a regular file (a symbolic link is never written through).
const char* refusal(const char* name, const std::vector<std::string>& database) {
  const std::string place = place_of(name);
  for (const std::string& p : database)
    if (place == p) return "one of the database's own files: not written";
  struct stat st;
  if (::lstat(name, &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link: not written through";
    // A folder fails at the write; a FIFO or device would be replaced.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "not a regular file: not written";
  }
  return nullptr;
}

// Writes the tier to a temporary beside name and renames it into place, so that a failure never
// leaves a half-written file and an existing name is replaced, never written through.
bool write_whole(const char* name, const Segment* tier) {
  std::string temporary = std::string(".") + name + ".labdump-XXXXXX";
  errno = 0;
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    SetErrorString("open failed");
    return false;
  }
  ::close(fd);
  if (WriteTier(temporary.c_str(), tier, kFrameLength) != 1) {
    const char* why = ErrorString;
    std::remove(temporary.c_str());
    ErrorString = why;
    return false;
  }
  errno = 0;
  if (std::rename(temporary.c_str(), name) != 0) {
    SetErrorString("rename failed");
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// Writes utterance i to name; false, with a line on standard error, when it cannot.
bool dump_utterance(int i, const char* name, const std::vector<std::string>& database,
                    std::map<std::string, int>* written) {
  const int position = i + 1;
  const std::string show = shown(name);
  if (!usable_name(name)) {
    std::fprintf(stderr, "labdump: %d -- %s: not a usable output file name\n", position,
                 show.c_str());
    return false;
  }
  if (const auto earlier = written->find(name); earlier != written->end()) {
    std::fprintf(stderr, "labdump: %d -- %s: written already for utterance %d\n", position,
                 show.c_str(), earlier->second);
    return false;
  }
  if (const char* why = refusal(name, database)) {
    std::fprintf(stderr, "labdump: %d -- %s: %s\n", position, show.c_str(), why);
    return false;
  }
  Segment* tier = nullptr;
  bool ok = true;
  if (Extract_Vavo_File(contextfile, idfile, PhonemeIndex, &tier, i) != 1) {
    std::fprintf(stderr, "Extract_Vavo_File: %d -- %s: %s\n", position, show.c_str(), ErrorString);
    ok = false;
  } else if (!write_whole(name, tier)) {
    std::fprintf(stderr, "WriteTier: %d -- %s: %s\n", position, show.c_str(), ErrorString);
    ok = false;
  } else {
    written->emplace(name, position);
  }
  FreeTier(tier);
  return ok;
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  get_comline(argc, argv);
  machineorder = static_cast<char>(HostOrder());
  if (Lock_Database_For_Reading(dbname) != 1) {
    std::fprintf(stderr, "Lock_Database_For_Reading: %s\n", ErrorString);
    return 1;
  }
  if (Read_Index_File(indexfilename, &PhonemeIndex, &PreviousLink) != 1) {
    std::fprintf(stderr, "Read_Index_File: %s\n", ErrorString);
    return 1;
  }
  if (Open_Contextual_Base(&contextfile, contextfilename) != 1) {
    std::fprintf(stderr, "Open_Contextual_Base: %s\n", ErrorString);
    release_index();
    return 1;
  }
  if (Open_FileID_Base(&idfile, fileidfilename) != 1) {
    std::fprintf(stderr, "Open_FileID_Base: %s\n", ErrorString);
    release_index();
    Close_Contextual_Base(&contextfile);
    return 1;
  }

  // Every utterance is listed before it is extracted; one that cannot be extracted or written
  // is reported and the others still go out, but the run then ends with status 1.
  bool all_written = true;
  const std::vector<std::string> database = database_places();
  std::map<std::string, int> written;  // output name -> the utterance written to it
  for (int i = 0; i >= 0; ++i) {
    FileIDRecord record;
    if (Read_FileID_Record(idfile, &record, i) != 1) break;
    char name[kNameBuffer + 1];
    output_name(record, name);
    std::printf("%d -- %s\n", i + 1, shown(name).c_str());
    std::fflush(stdout);
    if (!dump_utterance(i, name, database, &written)) all_written = false;
    if (std::feof(idfile)) break;
  }

  Close_Contextual_Base(&contextfile);
  Close_FileID_Base(&idfile);
  release_index();
  return all_written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: %s: %s\n", "labdump", dbname, SystemErrorText(ENOMEM));
    return 1;
  }
}
