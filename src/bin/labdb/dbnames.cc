// The file names of a database from its base name.
#include "dbnames.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kMaxExtension = 4;  // ".ndx", ".dbf"

}  // namespace

int Make_Database_Names(const char* name, char* dbname, char* contextfilename, char* indexfilename,
                        char* fileidfilename) {
  if (std::strlen(name) + kMaxExtension >= static_cast<std::size_t>(DB_NAME_BYTES)) return 0;
  std::snprintf(dbname, DB_NAME_BYTES, "%s", name);
  std::snprintf(contextfilename, DB_NAME_BYTES, "%s.dbf", name);
  std::snprintf(indexfilename, DB_NAME_BYTES, "%s.ndx", name);
  std::snprintf(fileidfilename, DB_NAME_BYTES, "%s.id", name);
  return 1;
}
