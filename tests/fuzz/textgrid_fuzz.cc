// TextGrid reader over arbitrary bytes: it must not crash, leak or hang; a tier it reads must,
// once cleaned and written out again, read back to the same segments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "labformats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  labformats::Utterance u;
  try {
    u = labformats::ReadTextGrid(bytes, size > 0 && data[0] % 2 == 0 ? "" : "phones");
  } catch (const labformats::Error&) {
    return 0;
  }
  labformats::CleanOptions options;
  options.trim = true;
  labformats::CleanNotes notes;
  std::vector<labformats::Span> spans;
  try {
    spans = labformats::CleanSpans(u, options, &notes);
  } catch (const labformats::Error&) {
    return 0;  // a reversed segment
  }
  std::vector<labformats::Span> kept;
  for (const labformats::Span& s : spans)
    if (s.start < s.end) kept.push_back(s);
  const std::string text = labformats::TextGridText(spans, u.tier_name, u.end_ticks, &notes);
  labformats::Utterance back;
  try {
    back = labformats::ReadTextGrid(text, "");
  } catch (const labformats::Error&) {
    std::abort();  // what the writer makes always reads
  }
  std::vector<labformats::Span> again;
  for (const labformats::Span& s : back.spans)
    if (!s.label.empty()) again.push_back(s);
  std::size_t j = 0;
  for (const labformats::Span& s : kept) {
    if (j == again.size() || again[j].start != s.start || again[j].end != s.end ||
        again[j].label != s.label)
      std::abort();
    ++j;
  }
  if (j != again.size()) std::abort();
  return 0;
}
