// labcheck: verifies every invariant of a phonetic context database and prints one line per
// problem, then a summary line. Exit status 0 when the database is consistent, 2 when it is
// not, 1 for a usage error or a database that cannot be read.
//
// The invariants and what only warns are those of Check_Database (dbcheck.h).
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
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

[[noreturn]] void Usage() {
  std::fputs(
      "Usage: labcheck {dbname}\n"
      "\n"
      "dbname: name of data base to check\n"
      "\n"
      " \t -h Help. This help message\n",
      stderr);
  std::exit(1);
}

void get_comline(int argc, char** argv) {
  while (getopt(argc, argv, kOptions) != -1) Usage();
  if (argc - optind != 1) Usage();
  const char* name = argv[optind];
  if (Make_Database_Names(name, dbname, contextfilename, indexfilename, fileidfilename) != 1)
    Usage();
}

std::string counted(long n, const char* thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

[[noreturn]] void unreadable(const char* step) {
  std::fprintf(stderr, "%s: %s\n", step, ErrorString != nullptr ? ErrorString : "failed");
  std::exit(1);
}

// Opens the database for reading under its shared lock (after recovering an interrupted update)
// and gives the size of its index file.
long open_database() {
  if (Lock_Database_For_Reading(dbname) != 1) unreadable("Lock_Database_For_Reading");
  if (Read_Index_File(indexfilename, &PhonemeIndex, &PreviousLink) != 1)
    unreadable("Read_Index_File");
  long index_bytes = 0;
  if (FILE* index = Open_Database_File(indexfilename, "rb")) {
    long extra = 0;
    const long entries = Count_Records(index, INDEX_ENTRY_BYTES, &extra);
    index_bytes = entries < 0 ? -1 : entries * INDEX_ENTRY_BYTES + extra;
    std::fclose(index);
  }
  if (Open_Contextual_Base(&contextfile, contextfilename) != 1) unreadable("Open_Contextual_Base");
  if (Open_FileID_Base(&idfile, fileidfilename) != 1) unreadable("Open_FileID_Base");
  return index_bytes;
}

}  // namespace

int main(int argc, char** argv) {
  get_comline(argc, argv);
  machineorder = static_cast<char>(HostOrder());
  const long index_bytes = open_database();
  DatabaseCheck check;
  if (Check_Database(contextfile, idfile, index_bytes, stdout, &check) != 1)
    unreadable(check.failed_step);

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
