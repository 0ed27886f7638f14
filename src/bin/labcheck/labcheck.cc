// labcheck: verifies every invariant of a phonetic context database and prints one line per
// problem, then a summary line. Exit status 0 when the database is consistent, 2 when it is
// not, 1 for a usage error or a database that cannot be read.
//
// The invariants and what only warns are those of Check_Database (dbcheck.h).
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "dbcheck.h"
#include "dbnames.h"
#include "dbstream.h"
#include "errorstr.h"
#include "hostorder.h"
#include "phonebase.h"

namespace {

constexpr const char* kOptions = "h";

char dbname[DB_NAME_BYTES];
char contextfilename[DB_NAME_BYTES];
char indexfilename[DB_NAME_BYTES];
char fileidfilename[DB_NAME_BYTES];
FILE* contextfile;
FILE* idfile;

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {}};

// The usage text: on standard output with status 0 when asked for, else on standard error with
// status 1.
[[noreturn]] void Usage(bool asked = false) {
  std::fputs(
      "Usage: labcheck {dbname}\n"
      "\n"
      "dbname: name of data base to check\n"
      "\n"
      " \t -h Help. This help message\n",
      asked ? stdout : stderr);
  std::exit(asked ? 0 : 1);
}

void get_comline(int argc, char** argv) {
  int c;
  while ((c = getopt_long(argc, argv, kOptions, kLongOptions, nullptr)) != -1) {
    if (c == 'h') Usage(true);
    if (c != 'V') Usage();
    std::printf("labcheck (speechkit) %s\n", SPEECHKIT_VERSION);
    std::exit(0);
  }
  if (argc - optind != 1) Usage();
  const char* name = argv[optind];
  if (Make_Database_Names(name, dbname, contextfilename, indexfilename, fileidfilename) != 1)
    Usage();
}

std::string counted(long n, const char* thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// Says which step could not read which file of the database, and ends with status 1.
[[noreturn]] void unreadable(const char* step, const char* file) {
  std::fprintf(stderr, "labcheck: %s: %s: %s\n", file, step,
               ErrorString != nullptr ? ErrorString : "failed");
  std::exit(1);
}

// Opens the database for reading under its shared lock (after recovering an interrupted update)
// and gives the size of its index file.
long open_database() {
  if (Lock_Database_For_Reading(dbname) != 1) unreadable("Lock_Database_For_Reading", dbname);
  if (Read_Index_File(indexfilename, &PhonemeIndex, &PreviousLink) != 1)
    unreadable("Read_Index_File", indexfilename);
  long index_bytes = 0;
  if (FILE* index = Open_Database_File(indexfilename, "rb")) {
    long extra = 0;
    const long entries = Count_Records(index, INDEX_ENTRY_BYTES, &extra);
    index_bytes = entries < 0 ? -1 : entries * INDEX_ENTRY_BYTES + extra;
    std::fclose(index);
  }
  if (Open_Contextual_Base(&contextfile, contextfilename) != 1)
    unreadable("Open_Contextual_Base", contextfilename);
  if (Open_FileID_Base(&idfile, fileidfilename) != 1)
    unreadable("Open_FileID_Base", fileidfilename);
  return index_bytes;
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  get_comline(argc, argv);
  machineorder = static_cast<char>(HostOrder());
  const long index_bytes = open_database();
  DatabaseCheck check;
  if (Check_Database(contextfile, idfile, index_bytes, stdout, &check) != 1)
    unreadable(check.failed_step,
               std::string(check.failed_step) == "Read_FileID_Record"    ? fileidfilename
               : std::string(check.failed_step) == "Read_Context_Record" ? contextfilename
                                                                         : dbname);

  const std::string verdict = check.problems == 0   ? std::string("consistent")
                              : check.problems == 1 ? std::string("1 problem")
                                                    : std::to_string(check.problems) + " problems";
  std::printf("%s: %s: %s, %s (%d detached), %s, %s\n", dbname, verdict.c_str(),
              counted(check.phonemes, "phoneme").c_str(),
              counted(check.records, "context record").c_str(), check.detached,
              counted(check.utterances, "utterance").c_str(),
              counted(check.warnings, "warning").c_str());

  Close_Contextual_Base(&contextfile);
  Close_FileID_Base(&idfile);
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  return check.problems == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: %s: %s\n", "labcheck", dbname, SystemErrorText(ENOMEM));
    return 1;
  }
}
