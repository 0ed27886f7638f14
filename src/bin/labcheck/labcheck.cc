// labcheck: verifies every invariant of a phonetic context database and prints one line per
// problem, then a summary line. Exit status 0 when the database is consistent, 2 when it is
// not, 1 for a usage error or a database that cannot be read.
//
// What a consistent database holds:
// - index: the used entries are a prefix, every name is terminated and held once, free slots
//   have both links -1, a used entry's links are both -1 or both records of the base;
// - every phoneme chain runs from firstlink to lastlink through nextlink, each record's
//   prevlink naming the one before and its ph_curr naming the phoneme;
// - every utterance chain runs from its file-ID record's start_point (-1: no records) through
//   ph_nextlink, each record's ph_prevlink naming the one before, all records with one
//   from_file_id; neighbours P, R agree: R.ph_prev = P.ph_curr, R.prev_start = P.startloc,
//   P.ph_next = R.ph_curr, P.next_end = R.endloc; the first record has ph_prev 0 and the last
//   ph_next 0;
// - every live record lies on exactly one utterance chain and one phoneme chain; every other
//   record is detached, with from_file_id and all four links -1; no link points outside the
//   base and no chain runs in a cycle.
// Warnings, not problems: neighbours that do not touch (P.endloc != R.startloc: a gap or an
// overlap, which the label files may hold), and a first record's prev_start or a last record's
// next_end that is not its own startloc or endloc (these carry no meaning at the edges).
#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbnames.h"
#include "dbstream.h"
#include "errorstr.h"
#include "hostorder.h"
#include "phonebase.h"

namespace {

constexpr const char* kOptions = "h";
constexpr long kIndexEntryBytes = 32;
constexpr long kContextRecordBytes = 52;
constexpr long kFileIDRecordBytes = 412;
constexpr int kNone = -1;

char dbname[DB_NAME_BYTES];
char contextfilename[DB_NAME_BYTES];
char indexfilename[DB_NAME_BYTES];
char fileidfilename[DB_NAME_BYTES];
FILE* contextfile;
FILE* idfile;

int problems = 0;
int warnings = 0;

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

[[gnu::format(printf, 1, 2)]] void problem(const char* format, ...) {
  ++problems;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
}

[[gnu::format(printf, 1, 2)]] void warning(const char* format, ...) {
  ++warnings;
  std::fputs("warning: ", stdout);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
}

std::string counted(long n, const char* thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

[[noreturn]] void unreadable(const char* step) {
  std::fprintf(stderr, "%s: %s\n", step, ErrorString != nullptr ? ErrorString : "failed");
  std::exit(1);
}

long size_of(FILE* stream) {
  if (std::fseek(stream, 0, SEEK_END) != 0) return -1;
  return std::ftell(stream);
}

// A name field for a message: its text up to the terminator or the end of the field.
std::string field(const char* text, std::size_t width) {
  return std::string(text, strnlen(text, width));
}

struct Database {
  long index_bytes = 0;
  long context_bytes = 0;
  long id_bytes = 0;
  std::vector<ContextRecord> records;
  std::vector<FileIDRecord> utterances;
  int count() const { return static_cast<int>(records.size()); }
  bool inside(int n) const { return n >= 0 && n < count(); }
};

Database load() {
  Database db;
  if (Recover_Database(dbname) != 1) unreadable("Recover_Database");
  if (Read_Index_File(indexfilename, &PhonemeIndex, &PreviousLink) != 1)
    unreadable("Read_Index_File");
  if (FILE* index = Open_Database_File(indexfilename, "rb")) {
    db.index_bytes = size_of(index);
    std::fclose(index);
  }
  if (Open_Contextual_Base(&contextfile, contextfilename) != 1) unreadable("Open_Contextual_Base");
  if (Open_FileID_Base(&idfile, fileidfilename) != 1) unreadable("Open_FileID_Base");
  db.context_bytes = size_of(contextfile);
  db.id_bytes = size_of(idfile);
  if (db.context_bytes < 0 || db.id_bytes < 0 ||
      db.context_bytes / kContextRecordBytes > 2147483647L ||
      db.id_bytes / kFileIDRecordBytes > 2147483647L) {
    SetErrorString("cannot find the size of the database");
    unreadable("labcheck");
  }
  db.records.resize(static_cast<std::size_t>(db.context_bytes / kContextRecordBytes));
  for (int n = 0; n < db.count(); ++n)
    if (Read_Context_Record(contextfile, &db.records[n], n) != 1) unreadable("Read_Context_Record");
  db.utterances.resize(static_cast<std::size_t>(db.id_bytes / kFileIDRecordBytes));
  for (std::size_t u = 0; u < db.utterances.size(); ++u)
    if (Read_FileID_Record(idfile, &db.utterances[u], static_cast<int>(u)) != 1)
      unreadable("Read_FileID_Record");
  return db;
}

// Where a record was met: the phoneme chain and the utterance chain it lies on (-1: none).
struct Owners {
  std::vector<int> phoneme;
  std::vector<int> utterance;
};

void check_sizes(const Database& db) {
  if (db.index_bytes % kIndexEntryBytes != 0)
    problem("index: %ld bytes after the last whole entry", db.index_bytes % kIndexEntryBytes);
  if (db.context_bytes % kContextRecordBytes != 0)
    problem("context base: %ld bytes after the last whole record",
            db.context_bytes % kContextRecordBytes);
  if (db.id_bytes % kFileIDRecordBytes != 0)
    problem("file-ID base: %ld bytes after the last whole record",
            db.id_bytes % kFileIDRecordBytes);
}

void check_index(const Database& db) {
  int first_free = kNone;
  std::unordered_map<std::string, int> holders;  // name -> first phoneme holding it
  for (int k = 0; k < buffersize; ++k) {
    const IndexEntry& e = PhonemeIndex[k];
    const int p = k + 1;
    if (std::memchr(e.ph_name, '\0', sizeof e.ph_name) == nullptr)
      problem("phoneme %d: name not terminated", p);
    if (e.ph_name[0] == '\0') {
      if (first_free == kNone) first_free = p;
      if (e.firstlink != -1 || e.lastlink != -1)
        problem("phoneme %d: free slot with firstlink %d and lastlink %d", p, e.firstlink,
                e.lastlink);
      continue;
    }
    const std::string name = field(e.ph_name, sizeof e.ph_name);
    if (first_free != kNone)
      problem("phoneme %d (%s): used entry after the first free slot (phoneme %d)", p, name.c_str(),
              first_free);
    const auto [held, fresh] = holders.try_emplace(name, p);
    if (!fresh)
      problem("phoneme %d (%s): name also held by phoneme %d", p, name.c_str(), held->second);
    if (e.firstlink != -1 && !db.inside(e.firstlink))
      problem("phoneme %d (%s): firstlink %d outside the context base", p, name.c_str(),
              e.firstlink);
    if (e.lastlink != -1 && !db.inside(e.lastlink))
      problem("phoneme %d (%s): lastlink %d outside the context base", p, name.c_str(), e.lastlink);
    if ((e.firstlink == -1) != (e.lastlink == -1))
      problem("phoneme %d (%s): firstlink %d but lastlink %d", p, name.c_str(), e.firstlink,
              e.lastlink);
    if (PreviousLink[k] != e.lastlink)
      problem("phoneme %d (%s): PreviousLink %d differs from lastlink %d", p, name.c_str(),
              PreviousLink[k], e.lastlink);
  }
}

void check_links(const Database& db) {
  for (int n = 0; n < db.count(); ++n) {
    const ContextRecord& r = db.records[n];
    const struct {
      const char* name;
      int value;
    } links[] = {{"prevlink", r.prevlink},
                 {"nextlink", r.nextlink},
                 {"ph_prevlink", r.ph_prevlink},
                 {"ph_nextlink", r.ph_nextlink}};
    for (const auto& l : links)
      if (l.value != -1 && !db.inside(l.value))
        problem("record %d: %s %d outside the context base", n, l.name, l.value);
  }
}

void check_phoneme_chains(const Database& db, Owners* owners) {
  for (int k = 0; k < buffersize; ++k) {
    const IndexEntry& e = PhonemeIndex[k];
    if (e.ph_name[0] == '\0' || !db.inside(e.firstlink)) continue;
    const int p = k + 1;
    const std::string name = field(e.ph_name, sizeof e.ph_name);
    int before = -1;
    for (int n = e.firstlink; n != -1 && db.inside(n); n = db.records[n].nextlink) {
      int& owner = owners->phoneme[n];
      if (owner == p) {
        problem("record %d: met twice on the chain of phoneme %d (%s): a cycle", n, p,
                name.c_str());
        break;
      }
      if (owner != kNone) {
        problem("record %d: on the chains of phonemes %d and %d", n, owner, p);
        break;
      }
      owner = p;
      const ContextRecord& r = db.records[n];
      if (r.ph_curr != p)
        problem("record %d: ph_curr %d on the chain of phoneme %d (%s)", n, r.ph_curr, p,
                name.c_str());
      if (r.prevlink != before)
        problem("record %d: prevlink %d, but it follows record %d on the chain of phoneme %d (%s)",
                n, r.prevlink, before, p, name.c_str());
      before = n;
    }
    if (before != e.lastlink)
      problem("phoneme %d (%s): lastlink %d, but its chain ends at record %d", p, name.c_str(),
              e.lastlink, before);
  }
}

void check_neighbours(int u, int p, int n, const ContextRecord& before, const ContextRecord& r) {
  if (r.ph_prev != before.ph_curr)
    problem("record %d: ph_prev %d, but record %d before it has ph_curr %d", n, r.ph_prev, p,
            before.ph_curr);
  if (r.prev_start != before.startloc)
    problem("record %d: prev_start %d, but record %d before it has startloc %d", n, r.prev_start, p,
            before.startloc);
  if (before.ph_next != r.ph_curr)
    problem("record %d: ph_next %d, but record %d after it has ph_curr %d", p, before.ph_next, n,
            r.ph_curr);
  if (before.next_end != r.endloc)
    problem("record %d: next_end %d, but record %d after it has endloc %d", p, before.next_end, n,
            r.endloc);
  if (before.endloc < r.startloc)
    warning("utterance %d: gap of %lld ms between records %d and %d", u,
            static_cast<long long>(r.startloc) - before.endloc, p, n);
  else if (before.endloc > r.startloc)
    warning("utterance %d: overlap of %lld ms between records %d and %d", u,
            static_cast<long long>(before.endloc) - r.startloc, p, n);
}

void check_utterance_chains(const Database& db, Owners* owners) {
  for (std::size_t ui = 0; ui < db.utterances.size(); ++ui) {
    const FileIDRecord& f = db.utterances[ui];
    const int u = static_cast<int>(ui) + 1;
    if (std::memchr(f.filename, '\0', sizeof f.filename) == nullptr)
      problem("utterance %d: filename not terminated", u);
    if (std::memchr(f.directory, '\0', sizeof f.directory) == nullptr)
      problem("utterance %d: directory not terminated", u);
    if (f.start_point == -1) continue;
    if (!db.inside(f.start_point)) {
      problem("utterance %d: start_point %d outside the context base", u, f.start_point);
      continue;
    }
    const int file_id = db.records[f.start_point].from_file_id;
    int before = -1;
    for (int n = f.start_point; n != -1 && db.inside(n); n = db.records[n].ph_nextlink) {
      int& owner = owners->utterance[n];
      if (owner == u) {
        problem("record %d: met twice on the chain of utterance %d: a cycle", n, u);
        break;
      }
      if (owner != kNone) {
        problem("record %d: on the chains of utterances %d and %d", n, owner, u);
        break;
      }
      owner = u;
      const ContextRecord& r = db.records[n];
      if (r.from_file_id == -1)
        problem("record %d: deleted (from_file_id -1) but on the chain of utterance %d", n, u);
      else if (r.from_file_id != file_id)
        problem("record %d: from_file_id %d, but the first record of utterance %d has %d", n,
                r.from_file_id, u, file_id);
      if (r.ph_prevlink != before)
        problem("record %d: ph_prevlink %d, but it follows record %d in utterance %d", n,
                r.ph_prevlink, before, u);
      if (before == -1) {
        if (r.ph_prev != 0)
          problem("record %d: first of utterance %d, but ph_prev %d", n, u, r.ph_prev);
        if (r.prev_start != r.startloc)
          warning("record %d: first of utterance %d, prev_start %d, startloc %d", n, u,
                  r.prev_start, r.startloc);
      } else {
        check_neighbours(u, before, n, db.records[before], r);
      }
      if (r.ph_nextlink == -1) {
        if (r.ph_next != 0)
          problem("record %d: last of utterance %d, but ph_next %d", n, u, r.ph_next);
        if (r.next_end != r.endloc)
          warning("record %d: last of utterance %d, next_end %d, endloc %d", n, u, r.next_end,
                  r.endloc);
      }
      before = n;
    }
  }
}

int check_records(const Database& db, const Owners& owners) {
  int detached = 0;
  for (int n = 0; n < db.count(); ++n) {
    const ContextRecord& r = db.records[n];
    const bool on_phoneme = owners.phoneme[n] != kNone;
    const bool on_utterance = owners.utterance[n] != kNone;
    if (on_utterance && !on_phoneme)
      problem("record %d: in utterance %d but on no phoneme chain", n, owners.utterance[n]);
    if (on_phoneme && !on_utterance)
      problem("record %d: on the chain of phoneme %d but in no utterance", n, owners.phoneme[n]);
    if (on_phoneme || on_utterance) continue;
    ++detached;
    std::string fields;
    const struct {
      const char* name;
      int value;
    } links[] = {{"from_file_id", r.from_file_id},
                 {"prevlink", r.prevlink},
                 {"nextlink", r.nextlink},
                 {"ph_prevlink", r.ph_prevlink},
                 {"ph_nextlink", r.ph_nextlink}};
    for (const auto& l : links)
      if (l.value != -1) fields += std::string(" ") + l.name + " " + std::to_string(l.value);
    if (!fields.empty()) problem("record %d: on no chain, but%s", n, fields.c_str());
  }
  return detached;
}

}  // namespace

int main(int argc, char** argv) {
  get_comline(argc, argv);
  machineorder = static_cast<char>(HostOrder());
  const Database db = load();

  Owners owners;
  owners.phoneme.assign(db.records.size(), kNone);
  owners.utterance.assign(db.records.size(), kNone);
  check_sizes(db);
  check_index(db);
  check_links(db);
  check_phoneme_chains(db, &owners);
  check_utterance_chains(db, &owners);
  const int detached = check_records(db, owners);

  int used = 0;
  while (used < buffersize && PhonemeIndex[used].ph_name[0] != '\0') ++used;
  const std::string verdict = problems == 0   ? std::string("consistent")
                              : problems == 1 ? std::string("1 problem")
                                              : std::to_string(problems) + " problems";
  std::printf("%s: %s: %s, %s (%d detached), %s, %s\n", dbname, verdict.c_str(),
              counted(used, "phoneme").c_str(), counted(db.count(), "context record").c_str(),
              detached, counted(static_cast<long>(db.utterances.size()), "utterance").c_str(),
              counted(warnings, "warning").c_str());

  Close_Contextual_Base(&contextfile);
  Close_FileID_Base(&idfile);
  std::free(PhonemeIndex);
  std::free(PreviousLink);
  return problems == 0 ? 0 : 2;
}
