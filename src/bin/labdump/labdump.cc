// labdump: writes every utterance of a phonetic context database out as a vavo label file,
// named after the last component of its file-ID record's filename, in the current directory.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Writes utterance i to name; false, with a line on standard error, when it cannot.
bool dump_utterance(int i, const char* name) {
  const int position = i + 1;
  if (!usable_name(name)) {
    std::fprintf(stderr, "labdump: %d -- %s: not a usable output file name\n", position, name);
    return false;
  }
  Segment* tier = nullptr;
  bool written = true;
  if (Extract_Vavo_File(contextfile, idfile, PhonemeIndex, &tier, i) != 1) {
    std::fprintf(stderr, "Extract_Vavo_File: %d -- %s: %s\n", position, name, ErrorString);
    written = false;
  } else if (WriteTier(name, tier, kFrameLength) != 1) {
    std::fprintf(stderr, "WriteTier: %d -- %s: %s\n", position, name, ErrorString);
    written = false;
  }
  FreeTier(tier);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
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
  for (int i = 0; i >= 0; ++i) {
    FileIDRecord record;
    if (Read_FileID_Record(idfile, &record, i) != 1) break;
    char name[kNameBuffer + 1];
    output_name(record, name);
    std::printf("%d -- %s\n", i + 1, name);
    std::fflush(stdout);
    if (!dump_utterance(i, name)) all_written = false;
    if (std::feof(idfile)) break;
  }

  Close_Contextual_Base(&contextfile);
  Close_FileID_Base(&idfile);
  release_index();
  return all_written ? 0 : 1;
}
