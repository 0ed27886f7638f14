// Turning one utterance chain of a phonetic context database into a tier, safely on damaged
// databases: every link is checked against the base before it is followed, every phoneme
// number against the index, and a chain can never be walked more often than the base has
// records.
#include "labdump_extract.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "c_boundary.hh"
#include "errorstr.h"

namespace {

constexpr int kNameBytes = 23;

[[noreturn]] void out_of_memory(const char* text) {
  SetErrorString(text);
  std::fprintf(stderr, "Add_Segment: %s\n", ErrorString);
  std::exit(1);
}

// For each record of the context base, the utterance (counted from 1) whose chain met it first;
// 0 for none yet. Never torn down, so that nothing runs at exit.
std::vector<int>* const met_by = new std::vector<int>;

}  // namespace

void Reset_Vavo_Extraction(void) { met_by->clear(); }

Segment* Add_Segment(Segment* node, int first, int last, const char* label) {
  while (node->sl_next != nullptr) node = node->sl_next;
  errno = 0;
  auto* fresh = static_cast<Segment*>(std::malloc(sizeof(Segment)));
  if (fresh == nullptr) out_of_memory("tmp --> malloc failed");
  const std::size_t length = std::strlen(label);
  errno = 0;
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) out_of_memory("temp->sl_label malloc failed");
  std::memcpy(copy, label, length + 1);
  *fresh = {copy, first, last, nullptr, node};
  node->sl_next = fresh;
  return fresh;
}

void Fix_Segment_List(Segment* tier) {
  const Segment* first = tier->sl_next;
  if (first == nullptr) return;
  // Unsigned arithmetic: the times of a damaged record may be anything, and must not overflow.
  unsigned end = static_cast<unsigned>(first->sl_end);
  for (Segment* s = first->sl_next; s != nullptr; s = s->sl_next) {
    const unsigned duration = static_cast<unsigned>(s->sl_end) - static_cast<unsigned>(s->sl_start);
    s->sl_start = static_cast<int>(end);
    end += duration;
    s->sl_end = static_cast<int>(end);
  }
}

namespace {

int extract(FILE* contextfile, FILE* idfile, const IndexEntry* table, Segment** tier, int i) {
  errno = 0;
  Segment* head = NewTier();
  if (head == nullptr) {
    SetErrorString("NewTier --> malloc failed");
    return -1;
  }
  *tier = head;
  FileIDRecord id;
  if (Read_FileID_Record(idfile, &id, i) != 1) return -1;
  const long records = Count_Records(contextfile, CONTEXT_RECORD_BYTES, nullptr);
  if (records < 0) {
    SetErrorString("Read_Context_Record -- read file io error");
    return -1;
  }
  if (met_by->size() != static_cast<std::size_t>(records))
    met_by->assign(static_cast<std::size_t>(records), 0);
  const int utterance = i + 1;
  Segment* last = head;
  for (int n = id.start_point; n >= 0;) {
    if (n >= records) {
      ErrorString = "link outside the context base";
      return -1;
    }
    int& owner = (*met_by)[static_cast<std::size_t>(n)];
    if (owner == utterance) {
      ErrorString = "utterance chain longer than the context base";
      return -1;
    }
    if (owner != 0) {
      ErrorString = "record on the chain of an earlier utterance";
      return -1;
    }
    owner = utterance;
    ContextRecord r;
    if (Read_Context_Record(contextfile, &r, n) != 1) return -1;
    if (r.ph_curr < 1 || r.ph_curr > buffersize || table[r.ph_curr - 1].ph_name[0] == '\0') {
      ErrorString = "phoneme number not in the phoneme index";
      return -1;
    }
    char name[kNameBytes + 1];
    std::memcpy(name, table[r.ph_curr - 1].ph_name, kNameBytes);
    name[kNameBytes] = '\0';  // a damaged entry may lack its terminator
    last = Add_Segment(last, r.startloc, r.endloc, name);
    n = r.ph_nextlink;
  }
  Fix_Segment_List(head);
  return 1;
}

}  // namespace

int Extract_Vavo_File(FILE* contextfile, FILE* idfile, const IndexEntry* table, Segment** tier,
                      int i) {
  return dbboundary::without_throwing(-1, "Extract_Vavo_File -- out of memory",
                                      [&] { return extract(contextfile, idfile, table, tier, i); });
}
