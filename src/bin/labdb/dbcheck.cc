// The invariant checks of a phonetic context database (labcheck's, and the tests' after a merge).
#include "dbcheck.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "errorstr.h"
#include "phonebase.h"

namespace {

// Loads the records of a context database into memory and tests that its cross-references agree.
// Check_Database fills a Database through load, then a Checker tests sizes, index and links, walks
// the phoneme and utterance chains while marking the owner of each record, and finally compares
// the two sets of marks. The phoneme index is not loaded here: it is read from the globals
// PhonemeIndex and PreviousLink, which the caller must have filled for the same database. Findings
// are counted, and printed if there is a report, without ending the check. Check_Span and
// Span_Fault_Text stand apart and work on a linked list of segments.
constexpr int kNone = -1;

// A name field for a message: its text up to the terminator or the end of the field.
std::string field(const char* text, std::size_t width) {
  // The width bounds the scan, since a field without a terminator, itself one of the faults looked
  // for, would otherwise be read past its end.
  return std::string(text, strnlen(text, width));
}

struct Database {
  long index_bytes = 0;
  long context_extra = 0;
  long id_extra = 0;
  std::vector<ContextRecord> records;
  std::vector<FileIDRecord> utterances;
  int count() const { return static_cast<int>(records.size()); }
  // Record numbers count from 0: with 5 records, 0 to 4 are inside. The -1 that ends a chain is
  // not inside, so code for which -1 is legal tests for it separately.
  bool inside(int n) const { return n >= 0 && n < count(); }
};

// Where a record was met: the phoneme chain and the utterance chain it lies on (-1: none).
struct Owners {
  // Both vectors are indexed by record number and hold 1-based phoneme or utterance numbers, so an
  // owner cannot be mistaken for kNone.
  std::vector<int> phoneme;
  std::vector<int> utterance;
};

class Checker {
 public:
  Checker(const Database& db, FILE* report) : db_(db), report_(report) {}

  // The two chain walks must come before check_records, which reads the owners they fill in. The
  // walks stop without a message at a link outside the context base, because check_index,
  // check_links or the start_point test reports it.
  void Run(DatabaseCheck* result) {
    Owners owners;
    owners.phoneme.assign(db_.records.size(), kNone);
    owners.utterance.assign(db_.records.size(), kNone);
    check_sizes();
    check_index();
    check_links();
    check_phoneme_chains(&owners);
    check_utterance_chains(&owners);
    result->detached = check_records(owners);
    // Counts entries up to the first free slot. A used entry after a hole is left out of this
    // number, but check_index reports it.
    int used = 0;
    while (used < buffersize && PhonemeIndex[used].ph_name[0] != '\0') ++used;
    result->phonemes = used;
    result->records = db_.count();
    result->utterances = static_cast<int>(db_.utterances.size());
    result->problems = problems_;
    result->warnings = warnings_;
  }

 private:
  // The format attribute counts the hidden object argument as the first, hence 2 and 3. The
  // counter rises before the test for a report, so a null report still yields full totals.
  [[gnu::format(printf, 2, 3)]] void problem(const char* format, ...) {
    ++problems_;
    if (report_ == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(report_, format, args);
    va_end(args);
    std::fputc('\n', report_);
  }

  // For oddities that do not break the structure, such as gaps in time; they never raise the
  // problem count.
  [[gnu::format(printf, 2, 3)]] void warning(const char* format, ...) {
    ++warnings_;
    if (report_ == nullptr) return;
    std::fputs("warning: ", report_);
    va_list args;
    va_start(args, format);
    std::vfprintf(report_, format, args);
    va_end(args);
    std::fputc('\n', report_);
  }

  void check_sizes() {
    if (db_.index_bytes > 0 && db_.index_bytes % INDEX_ENTRY_BYTES != 0)
      problem("index: %ld bytes after the last whole entry", db_.index_bytes % INDEX_ENTRY_BYTES);
    if (db_.context_extra != 0)
      problem("context base: %ld bytes after the last whole record", db_.context_extra);
    if (db_.id_extra != 0)
      problem("file-ID base: %ld bytes after the last whole record", db_.id_extra);
  }

  // Used entries must fill the table from the front without holes, under unique names, and a free
  // slot must have both links at -1. Phonemes are numbered from 1 in messages and records, so slot
  // k is phoneme k + 1.
  void check_index() {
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
        problem("phoneme %d (%s): used entry after the first free slot (phoneme %d)", p,
                name.c_str(), first_free);
      // try_emplace keeps the first holder, so if phonemes 2, 5 and 9 share a name, both 5 and 9
      // are reported against 2.
      const auto [held, fresh] = holders.try_emplace(name, p);
      if (!fresh)
        problem("phoneme %d (%s): name also held by phoneme %d", p, name.c_str(), held->second);
      if (e.firstlink != -1 && !db_.inside(e.firstlink))
        problem("phoneme %d (%s): firstlink %d outside the context base", p, name.c_str(),
                e.firstlink);
      if (e.lastlink != -1 && !db_.inside(e.lastlink))
        problem("phoneme %d (%s): lastlink %d outside the context base", p, name.c_str(),
                e.lastlink);
      // A chain has both ends or neither, so one link at -1 beside a set one is a fault even when
      // the set one is in range.
      if ((e.firstlink == -1) != (e.lastlink == -1))
        problem("phoneme %d (%s): firstlink %d but lastlink %d", p, name.c_str(), e.firstlink,
                e.lastlink);
      if (PreviousLink[k] != e.lastlink)
        problem("phoneme %d (%s): PreviousLink %d differs from lastlink %d", p, name.c_str(),
                PreviousLink[k], e.lastlink);
    }
  }

  // Goes through the records by number rather than along chains, so bad links are also found in
  // records that no chain reaches.
  void check_links() {
    for (int n = 0; n < db_.count(); ++n) {
      const ContextRecord& r = db_.records[n];
      const struct {
        const char* name;
        int value;
      } links[] = {{"prevlink", r.prevlink},
                   {"nextlink", r.nextlink},
                   {"ph_prevlink", r.ph_prevlink},
                   {"ph_nextlink", r.ph_nextlink}};
      for (const auto& l : links)
        if (l.value != -1 && !db_.inside(l.value))
          problem("record %d: %s %d outside the context base", n, l.name, l.value);
    }
  }

  // Follows nextlink from each firstlink. Each step either marks an unowned record or leaves the
  // loop, so the walk ends even on damaged links. With 4 -> 9 -> 4, records 4 and 9 are marked,
  // and the second visit to 4 finds its own phoneme there and reports a cycle.
  void check_phoneme_chains(Owners* owners) {
    for (int k = 0; k < buffersize; ++k) {
      const IndexEntry& e = PhonemeIndex[k];
      if (e.ph_name[0] == '\0' || !db_.inside(e.firstlink)) continue;
      const int p = k + 1;
      const std::string name = field(e.ph_name, sizeof e.ph_name);
      int before = -1;
      for (int n = e.firstlink; n != -1 && db_.inside(n); n = db_.records[n].nextlink) {
        int& owner = owners->phoneme[n];
        if (owner == p) {
          problem("record %d: met twice on the chain of phoneme %d (%s): a cycle", n, p,
                  name.c_str());
          break;
        }
        // The first owner is kept and the walk stops, because the rest of this chain was already
        // followed from the other phoneme.
        if (owner != kNone) {
          problem("record %d: on the chains of phonemes %d and %d", n, owner, p);
          break;
        }
        owner = p;
        const ContextRecord& r = db_.records[n];
        if (r.ph_curr != p)
          problem("record %d: ph_curr %d on the chain of phoneme %d (%s)", n, r.ph_curr, p,
                  name.c_str());
        // before starts at -1, so the first record of a chain must have prevlink -1.
        if (r.prevlink != before)
          problem(
              "record %d: prevlink %d, but it follows record %d on the chain of phoneme %d (%s)", n,
              r.prevlink, before, p, name.c_str());
        before = n;
      }
      // before is the last record accepted, so a walk cut short by a cycle, a shared record or an
      // outside link can add this message to the earlier one.
      if (before != e.lastlink)
        problem("phoneme %d (%s): lastlink %d, but its chain ends at record %d", p, name.c_str(),
                e.lastlink, before);
    }
  }

  // Here p and n are record numbers, p directly before n in utterance u. Each record holds copies
  // of its neighbours' phoneme numbers and of one time from each side, so code that changes a
  // record's phoneme or times must also update the records next to it.
  void check_neighbours(int u, int p, int n, const ContextRecord& before, const ContextRecord& r) {
    if (r.ph_prev != before.ph_curr)
      problem("record %d: ph_prev %d, but record %d before it has ph_curr %d", n, r.ph_prev, p,
              before.ph_curr);
    if (r.prev_start != before.startloc)
      problem("record %d: prev_start %d, but record %d before it has startloc %d", n, r.prev_start,
              p, before.startloc);
    if (before.ph_next != r.ph_curr)
      problem("record %d: ph_next %d, but record %d after it has ph_curr %d", p, before.ph_next, n,
              r.ph_curr);
    if (before.next_end != r.endloc)
      problem("record %d: next_end %d, but record %d after it has endloc %d", p, before.next_end, n,
              r.endloc);
    // With a reversed record the distance between the two means nothing; check_utterance_chains
    // gives that fault its own message.
    if (before.endloc < before.startloc || r.endloc < r.startloc) return;  // reported apart
    // An end of 120 and a start of 150 give a gap of 30 ms; 150 and 120 give an overlap of 30 ms.
    // Widening before the subtraction keeps distant values from overflowing an int.
    if (before.endloc < r.startloc)
      warning("utterance %d: gap of %lld ms between records %d and %d", u,
              static_cast<long long>(r.startloc) - before.endloc, p, n);
    else if (before.endloc > r.startloc)
      warning("utterance %d: overlap of %lld ms between records %d and %d", u,
              static_cast<long long>(before.endloc) - r.startloc, p, n);
  }

  // Works like the phoneme walk, with the same marking to guarantee an end, but follows
  // ph_nextlink from start_point. A start_point of -1 means an utterance without records and is no
  // fault.
  void check_utterance_chains(Owners* owners) {
    for (std::size_t ui = 0; ui < db_.utterances.size(); ++ui) {
      const FileIDRecord& f = db_.utterances[ui];
      const int u = static_cast<int>(ui) + 1;
      if (std::memchr(f.filename, '\0', sizeof f.filename) == nullptr)
        problem("utterance %d: filename not terminated", u);
      if (std::memchr(f.directory, '\0', sizeof f.directory) == nullptr)
        problem("utterance %d: directory not terminated", u);
      if (f.start_point == -1) continue;
      if (!db_.inside(f.start_point)) {
        problem("utterance %d: start_point %d outside the context base", u, f.start_point);
        continue;
      }
      // The first record's from_file_id is the yardstick for the rest of the chain; it is not
      // compared with the utterance number u.
      const int file_id = db_.records[f.start_point].from_file_id;
      int before = -1;
      for (int n = f.start_point; n != -1 && db_.inside(n); n = db_.records[n].ph_nextlink) {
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
        const ContextRecord& r = db_.records[n];
        if (r.endloc < r.startloc)
          problem("record %d: endloc %d before its startloc %d", n, r.endloc, r.startloc);
        // Tested before the comparison, so a deleted record gets its own message even when the
        // first record is deleted too.
        if (r.from_file_id == -1)
          problem("record %d: deleted (from_file_id -1) but on the chain of utterance %d", n, u);
        else if (r.from_file_id != file_id)
          problem("record %d: from_file_id %d, but the first record of utterance %d has %d", n,
                  r.from_file_id, u, file_id);
        if (r.ph_prevlink != before)
          problem("record %d: ph_prevlink %d, but it follows record %d in utterance %d", n,
                  r.ph_prevlink, before, u);
        // Phoneme numbers start at 1, so 0 in ph_prev stands for no neighbour. The first record is
        // expected to repeat its own startloc in prev_start, but a different value only earns a
        // warning.
        if (before == -1) {
          if (r.ph_prev != 0)
            problem("record %d: first of utterance %d, but ph_prev %d", n, u, r.ph_prev);
          if (r.prev_start != r.startloc)
            warning("record %d: first of utterance %d, prev_start %d, startloc %d", n, u,
                    r.prev_start, r.startloc);
        } else {
          check_neighbours(u, before, n, db_.records[before], r);
        }
        // The mirror of the first-record test: ph_next must be 0, and next_end should repeat the
        // record's own endloc.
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

  // Returns how many records lie on neither kind of chain. Being on just one is a problem and is
  // not counted as detached; being on neither is allowed as long as the record keeps no file ID or
  // links.
  int check_records(const Owners& owners) {
    int detached = 0;
    for (int n = 0; n < db_.count(); ++n) {
      const ContextRecord& r = db_.records[n];
      const bool on_phoneme = owners.phoneme[n] != kNone;
      const bool on_utterance = owners.utterance[n] != kNone;
      if (on_utterance && !on_phoneme)
        problem("record %d: in utterance %d but on no phoneme chain", n, owners.utterance[n]);
      if (on_phoneme && !on_utterance)
        problem("record %d: on the chain of phoneme %d but in no utterance", n, owners.phoneme[n]);
      if (on_phoneme || on_utterance) continue;
      ++detached;
      // Gathers each field that is not -1 so that a record yields one message, such as "record 5:
      // on no chain, but from_file_id 3 nextlink 7". Each piece brings its own leading space.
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

  // Held by reference, so the Database must outlive the Checker.
  const Database& db_;
  FILE* report_;
  int problems_ = 0;
  int warnings_ = 0;
};

int fail_at(DatabaseCheck* result, const char* step) {
  result->failed_step = step;
  return -1;
}

// Returns 1, or -1 with failed_step set. The file-ID base is not counted once counting the context
// base has failed.
int load(FILE* context, FILE* fileid, Database* db, DatabaseCheck* result) {
  const long records = Count_Records(context, CONTEXT_RECORD_BYTES, &db->context_extra);
  const long ids = records < 0 ? -1 : Count_Records(fileid, FILEID_RECORD_BYTES, &db->id_extra);
  // Record numbers are ints throughout, so a count above the largest int is refused before count()
  // narrows it.
  if (records < 0 || ids < 0 || records > 2147483647L || ids > 2147483647L) {
    SetErrorString("cannot find the size of the database");
    return fail_at(result, "labcheck");
  }
  db->records.resize(static_cast<std::size_t>(records));
  for (int n = 0; n < db->count(); ++n)
    if (Read_Context_Record(context, &db->records[n], n) != 1)
      return fail_at(result, "Read_Context_Record");
  db->utterances.resize(static_cast<std::size_t>(ids));
  for (std::size_t u = 0; u < db->utterances.size(); ++u)
    if (Read_FileID_Record(fileid, &db->utterances[u], static_cast<int>(u)) != 1)
      return fail_at(result, "Read_FileID_Record");
  return 1;
}

}  // namespace

// Returns 1 whenever the check ran to its end, even if it found faults; callers must look at
// result->problems. A return of -1 means that loading failed or memory ran out, with the step
// named in the result.
int Check_Database(FILE* context, FILE* fileid, long index_bytes, FILE* report,
                   DatabaseCheck* result) {
  *result = DatabaseCheck{};
  try {
    Database db;
    db.index_bytes = index_bytes;
    if (load(context, fileid, &db, result) != 1) return -1;
    Checker(db, report).Run(result);
    return 1;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    SetErrorString("Check_Database -- out of memory");
    return fail_at(result, "Check_Database");
  }
}

// Checks from first through last and returns the first fault found, with its 1-based place in
// position; a sound span leaves position untouched. An empty list is sound, and when last is null
// or not on the list the walk goes on to the list's end.
int Check_Span(const Segment* first, const Segment* last, int gaps_allowed, int* position) {
  int place = 0;
  const Segment* before = nullptr;
  for (const Segment* s = first; s != nullptr; s = s->sl_next) {
    ++place;
    int fault = SPAN_SOUND;
    // The segment itself is judged before its relation to the one before. A zero-length segment
    // passes; with 0-100 followed by 100-90, the answer is SPAN_REVERSED at place 2.
    if (s->sl_end < s->sl_start)
      fault = SPAN_REVERSED;
    else if (before != nullptr && s->sl_start < before->sl_end)
      fault = SPAN_OVERLAP;
    else if (before != nullptr && s->sl_start > before->sl_end && gaps_allowed == 0)
      fault = SPAN_GAP;
    if (fault != SPAN_SOUND) {
      if (position != nullptr) *position = place;
      return fault;
    }
    // Leaves only after the tests, so last is itself checked.
    if (s == last) break;
    before = s;
  }
  return SPAN_SOUND;
}

// Null for SPAN_SOUND and for unknown codes, so callers must test the result before printing it.
const char* Span_Fault_Text(int fault) {
  switch (fault) {
    case SPAN_REVERSED:
      return "ends before it starts";
    case SPAN_OVERLAP:
      return "starts before the segment before it ends";
    case SPAN_GAP:
      return "does not start where the segment before it ends";
    default:
      return nullptr;
  }
}
