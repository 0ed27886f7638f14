// labsync: merges an edited excerpt file, checked against its change log, into a phonetic
// context database (dbname.ndx, dbname.dbf, dbname.id).
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "dbstream.h"
#include "errorstr.h"
#include "hostorder.h"
#include "lab_sync.h"
#include "plumbing.hh"

namespace {

using speechkit::ErrorText;

void free_index() {
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  PhonemeIndex = nullptr;
  PreviousLink = nullptr;
}

void say_unchanged() { std::fprintf(stderr, "labsync: database %s left unchanged\n", dbname); }

// Drops the update after a failure that came once the merge had succeeded.
int give_up(const char* routine) {
  std::fprintf(stderr, "%s: %s\n", routine, ErrorText());
  if (Abort_Database_Update() < 0) std::fprintf(stderr, "Abort_Database_Update: %s\n", ErrorText());
  say_unchanged();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  get_comline(argc, argv);
  machineorder = static_cast<char>(HostOrder());
  // The files are opened inside the update (which first recovers an interrupted run), so that
  // nothing the merge writes reaches them before the commit.
  if (Begin_Database_Update(dbname) < 0) {
    std::fprintf(stderr, "Begin_Database_Update: %s\n", ErrorText());
    return 1;
  }
  if (Read_Index_File(indexfilename, &PhonemeIndex, &PreviousLink) < 0) {
    std::fprintf(stderr, "Read_Index_File: %s\n", ErrorText());
    return 1;
  }
  if (Open_Contextual_Base(&contextfile, contextfilename) < 0) {
    std::fprintf(stderr, "Open_Contextual_Base: %s\n", ErrorText());
    free_index();
    return 1;
  }
  if (Open_FileID_Base(&idfile, fileidfilename) < 0) {
    std::fprintf(stderr, "Open_FileID_Base: %s\n", ErrorText());
    free_index();
    Close_Contextual_Base(&contextfile);
    return 1;
  }
  CREATE_DATABASE = 1;  // names first seen in the excerpt file become new phonemes

  if (Lab_Sync(contextfile, vavofilename, logfilename) < 0) {
    std::fprintf(stderr, "Lab_Sync : %s\n", ErrorText());
    // Lab_Sync drops the update when the failure came after validation.
    if (Database_Update_In_Progress() == 0) say_unchanged();
    return -1;
  }
  // Buffered record writes must reach the files before the update is made durable.
  errno = 0;
  if (std::fflush(contextfile) != 0) {
    SetErrorString("Write_Context_Record -- write file io error");
    return give_up("Write_Context_Record");
  }
  errno = 0;
  if (std::fflush(idfile) != 0) {
    SetErrorString("Write_FileID_Record -- write file io error");
    return give_up("Write_FileID_Record");
  }
  if (Write_Index_File(indexfilename, PhonemeIndex) < 0) return give_up("Write_Index_File");
  if (Commit_Database_Update() < 0) {
    std::fprintf(stderr, "Commit_Database_Update: %s\n", ErrorText());
    say_unchanged();
    return 1;
  }
  Close_Contextual_Base(&contextfile);
  Close_FileID_Base(&idfile);
  free_index();
  return 0;
}
