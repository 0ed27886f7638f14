// labsync's record operations: inserting, appending, deleting and editing context records with
// both chains (utterance and phoneme) and the neighbours' context kept in step.
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "lab_sync.h"
#include "sync_common.hh"

using namespace labsync;

namespace {

// Moves the utterance entry point that names context record from to record to. The file-ID base
// is searched from its start (only when an utterance's first record changes). Returns 1 when
// moved, 0 when no file-ID record names from, -1 when the base cannot be read (ErrorString set)
// and -2 when the record cannot be written.
int move_entry_point(int from, int to) {
  const long count =
      idfile == nullptr ? (errno = 0, -1) : Count_Records(idfile, FILEID_RECORD_BYTES, nullptr);
  if (count < 0) {
    SetErrorString("Could not search ID File.");
    return -1;
  }
  for (long i = 0; i < count; ++i) {
    FileIDRecord f;
    if (Read_FileID_Record(idfile, &f, static_cast<int>(i)) < 0) return -1;
    if (f.start_point != from) continue;
    f.start_point = to;
    return Write_FileID_Record(idfile, f, static_cast<int>(i)) < 0 ? -2 : 1;
  }
  return 0;
}

// Joins record n, phoneme k, to the tail of its phoneme's chain: sets *prevlink and *nextlink of
// the record about to be written, links the old tail to it and moves the index entry's ends.
int join_phoneme_tail(FILE* stream, int n, int k, int* prevlink, int* nextlink) {
  *nextlink = -1;
  *prevlink = PreviousLink[k - 1];
  if (*prevlink >= 0 && Update_Context_Record(stream, *prevlink, n) < 0) return -1;
  PreviousLink[k - 1] = n;
  PhonemeIndex[k - 1].lastlink = n;
  if (PhonemeIndex[k - 1].firstlink == -1) PhonemeIndex[k - 1].firstlink = n;
  return 1;
}

// The number the next appended context record gets, or -1 with ErrorString set.
int record_count(FILE* stream) {
  const long count = Count_Records(stream, CONTEXT_RECORD_BYTES, nullptr);
  if (count < 0 || count > INT32_MAX) {
    SetErrorString("Could not seek in data base.");
    return -1;
  }
  return static_cast<int>(count);
}

// Appends x as record n after checking that nobody else grew the base meanwhile.
int append_record(FILE* stream, ContextRecord x, int n) {
  int now = record_count(stream);
  if (now < 0) return -1;
  if (now != n) std::printf("WARNING RECORD VIOLATION -- DATABASE CORRUPT\n");
  return Write_Context_Record(stream, x, n);
}

// Takes record i (read as r) out of its phoneme's chain: joins its neighbours in the chain, or
// moves the phoneme's tail (lastlink and PreviousLink) and head (firstlink) past it. The reads
// and writes of the neighbours are the failure points 2 to 5 of the calling routine.
int unlink_from_phoneme_chain(FILE* stream, int i, const ContextRecord& r, const char* routine) {
  const int p = r.ph_curr;
  if (r.prevlink >= 0) {
    ContextRecord before;
    if (Read_Context_Record(stream, &before, r.prevlink) < 0) return fail_at(routine, 2);
    before.nextlink = r.nextlink;
    if (Write_Context_Record(stream, before, r.prevlink) < 0) return fail_at(routine, 3);
  }
  if (r.nextlink >= 0) {
    ContextRecord after;
    if (Read_Context_Record(stream, &after, r.nextlink) < 0) return fail_at(routine, 4);
    after.prevlink = r.prevlink;
    if (Write_Context_Record(stream, after, r.nextlink) < 0) return fail_at(routine, 5);
  } else {
    PreviousLink[p - 1] = r.prevlink;
    PhonemeIndex[p - 1].lastlink = r.prevlink;
  }
  if (PhonemeIndex[p - 1].firstlink == i) PhonemeIndex[p - 1].firstlink = r.nextlink;
  return 1;
}

}  // namespace

namespace labsync {

int delete_record(FILE* stream, int i, int* follower) {
  static const char kName[] = "Delete_Context_Record";
  ContextRecord r;
  if (Read_Context_Record(stream, &r, i) < 0) return fail_at(kName, 1);
  const int p = r.ph_curr;
  if (!indexed_phoneme(p)) {
    ErrorString = "Phoneme number outside the phoneme index";
    return fail_at(kName, 1);
  }
  if (unlink_from_phoneme_chain(stream, i, r, kName) < 0) return -1;

  if (r.ph_prevlink >= 0) {
    ContextRecord prev;
    if (Read_Context_Record(stream, &prev, r.ph_prevlink) < 0) return fail_at(kName, 6);
    prev.ph_nextlink = r.ph_nextlink;
    prev.ph_next = r.ph_next;
    // The last record of an utterance has its own end as following context.
    prev.next_end = r.ph_nextlink >= 0 ? r.next_end : prev.endloc;
    if (Write_Context_Record(stream, prev, r.ph_prevlink) < 0) return fail_at(kName, 7);
  }
  if (r.ph_nextlink >= 0) {
    ContextRecord next;
    if (Read_Context_Record(stream, &next, r.ph_nextlink) < 0) return fail_at(kName, 8);
    next.ph_prevlink = r.ph_prevlink;
    next.ph_prev = r.ph_prev;
    next.prev_start = r.prev_start;
    next.startloc = r.startloc;
    if (Write_Context_Record(stream, next, r.ph_nextlink) < 0) return fail_at(kName, 9);
  }
  *follower = r.ph_nextlink;
  const bool was_first = r.ph_prevlink < 0;
  r.from_file_id = r.prevlink = r.nextlink = r.ph_prevlink = r.ph_nextlink = -1;
  if (Write_Context_Record(stream, r, i) < 0) return fail_at(kName, 10);
  // The utterance is entered at its first record: hand the entry to the one that followed.
  if (was_first) {
    int moved = move_entry_point(i, *follower);
    if (moved == -1) return fail_at(kName, 11);
    if (moved == -2) return fail_at(kName, 12);
  }
  return 1;
}

}  // namespace labsync

int Insert_Context_Record(FILE* stream, int a, const char* name, int d) {
  static const char kName[] = "Insert_Context_Record";
  ContextRecord ra;
  if (Read_Context_Record(stream, &ra, a) < 0) return fail_at(kName, 1);
  int n = record_count(stream);
  if (n < 0) return fail_at(kName, 6);
  ContextRecord x{};
  x.from_file_id = ra.from_file_id;
  x.ph_nextlink = a;
  x.ph_next = ra.ph_curr;
  x.next_end = ra.endloc;
  int k = Retrieve_Phoneme_Index(name, &PhonemeIndex, &PreviousLink);
  if (!valid_phoneme(k)) return fail_at(kName, 2);
  const bool was_first = ra.ph_prevlink < 0;
  if (!was_first) {
    ContextRecord b;
    if (Read_Context_Record(stream, &b, ra.ph_prevlink) < 0) return fail_at(kName, 3);
    x.ph_prevlink = ra.ph_prevlink;
    x.ph_prev = b.ph_curr;
    x.prev_start = b.startloc;
    x.startloc = b.endloc;
    x.endloc = add_units(b.endloc, d);
    b.ph_next = static_cast<short>(k);
    b.next_end = x.endloc;
    b.ph_nextlink = n;
    if (Write_Context_Record(stream, b, ra.ph_prevlink) < 0) return fail_at(kName, 4);
  } else {
    // In front of the first record: the new record starts where that record started and takes
    // over its previous context.
    x.ph_prevlink = -1;
    x.ph_prev = ra.ph_prev;
    x.prev_start = ra.prev_start;
    x.startloc = ra.startloc;
    x.endloc = add_units(ra.startloc, d);
  }
  ra.ph_prev = static_cast<short>(k);
  ra.prev_start = x.startloc;
  ra.startloc = x.endloc;
  ra.ph_prevlink = n;
  if (Write_Context_Record(stream, ra, a) < 0) return fail_at(kName, 5);
  if (join_phoneme_tail(stream, n, k, &x.prevlink, &x.nextlink) < 0) return fail_at(kName, 5);
  x.headorder = machineorder;
  x.ph_curr = static_cast<short>(k);
  if (append_record(stream, x, n) < 0) return fail_at(kName, 6);
  if (was_first) {
    int moved = move_entry_point(a, n);
    if (moved == -1) return fail_at(kName, 7);
    if (moved == -2) return fail_at(kName, 8);
  }
  return n;
}

int Append_Context_Record(FILE* stream, int p, const char* name, int d) {
  static const char kName[] = "Append_Context_Record";
  ContextRecord rp;
  if (Read_Context_Record(stream, &rp, p) < 0) return fail_at(kName, 1);
  if (rp.ph_nextlink >= 0) {
    ErrorString = "Record is not the last of its utterance";
    return fail_at(kName, 1);
  }
  int n = record_count(stream);
  if (n < 0) return fail_at(kName, 4);
  int k = Retrieve_Phoneme_Index(name, &PhonemeIndex, &PreviousLink);
  if (!valid_phoneme(k)) return fail_at(kName, 2);
  ContextRecord x{};
  x.from_file_id = rp.from_file_id;
  x.ph_prevlink = p;
  x.ph_prev = rp.ph_curr;
  x.prev_start = rp.startloc;
  x.startloc = rp.endloc;
  x.endloc = add_units(rp.endloc, d);
  // The new last record has no following segment: its own end stands for one.
  x.ph_nextlink = -1;
  x.ph_next = 0;
  x.next_end = x.endloc;
  rp.ph_next = static_cast<short>(k);
  rp.next_end = x.endloc;
  rp.ph_nextlink = n;
  if (Write_Context_Record(stream, rp, p) < 0) return fail_at(kName, 3);
  if (join_phoneme_tail(stream, n, k, &x.prevlink, &x.nextlink) < 0) return fail_at(kName, 3);
  x.headorder = machineorder;
  x.ph_curr = static_cast<short>(k);
  if (append_record(stream, x, n) < 0) return fail_at(kName, 4);
  return n;
}

int Delete_Context_Record(FILE* stream, int i) {
  int follower = -1;
  if (delete_record(stream, i, &follower) < 0) return -1;
  return follower;
}

int Edit_Context_Record(FILE* stream, ContextRecord v, int i) {
  static const char kName[] = "Edit_Context_Record";
  ContextRecord s;
  if (Read_Context_Record(stream, &s, i) < 0) return fail_at(kName, 1);
  const int k = v.ph_curr;
  if (s.ph_curr != k) {
    const int p = s.ph_curr;
    if (!indexed_phoneme(p) || !indexed_phoneme(k)) {
      ErrorString = "Phoneme number outside the phoneme index";
      return fail_at(kName, 1);
    }
    if (unlink_from_phoneme_chain(stream, i, s, kName) < 0) return -1;
    if (join_phoneme_tail(stream, i, k, &s.prevlink, &s.nextlink) < 0) return fail_at(kName, 6);
  }
  s.ph_curr = static_cast<short>(k);
  s.startloc = v.startloc;
  s.endloc = v.endloc;
  s.ph_prev = v.ph_prev;
  s.prev_start = v.prev_start;
  s.ph_next = v.ph_next;
  s.next_end = v.next_end;
  if (Write_Context_Record(stream, s, i) < 0) return fail_at(kName, 7);
  return 1;
}

int Export_Context_Changes(FILE* stream, int i) {
  static const char kName[] = "Export_Context_Changes";
  ContextRecord r;
  if (Read_Context_Record(stream, &r, i) < 0) return fail_at(kName, 1);
  if (r.ph_nextlink >= 0) {
    ContextRecord next;
    if (Read_Context_Record(stream, &next, r.ph_nextlink) < 0) return fail_at(kName, 2);
    if (next.prev_start != r.startloc || next.ph_prev != r.ph_curr || next.startloc != r.endloc) {
      next.prev_start = r.startloc;
      next.ph_prev = r.ph_curr;
      next.startloc = r.endloc;
      if (Write_Context_Record(stream, next, r.ph_nextlink) < 0) return fail_at(kName, 3);
    }
  }
  if (r.ph_prevlink >= 0) {
    ContextRecord prev;
    if (Read_Context_Record(stream, &prev, r.ph_prevlink) < 0) return fail_at(kName, 4);
    if (prev.next_end != r.endloc || prev.ph_next != r.ph_curr) {
      prev.next_end = r.endloc;
      prev.ph_next = r.ph_curr;
      if (Write_Context_Record(stream, prev, r.ph_prevlink) < 0) return fail_at(kName, 5);
    }
  }
  return 1;
}
