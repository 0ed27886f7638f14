// Database streams. For now a plain pass-through: updates are not yet all-or-nothing.
#include "dbstream.h"

#include <cerrno>
#include <cstdio>

#include "errorstr.h"

FILE* Open_Database_File(const char* path, const char* mode) { return std::fopen(path, mode); }

int Replace_Database_File(const char* temporary_path, const char* final_path) {
  errno = 0;
  if (std::rename(temporary_path, final_path) != 0) {
    SetErrorString("rename failed");
    return -1;
  }
  return 1;
}

int Recover_Database(const char*) { return 1; }
int Begin_Database_Update(const char*) { return 1; }
int Commit_Database_Update(void) { return 1; }
int Abort_Database_Update(void) { return 1; }
