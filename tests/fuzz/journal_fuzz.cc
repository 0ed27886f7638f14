// Fuzzes the decoder of the database journal: any bytes are refused or decoded into file images
// that lie inside their files, and a decoded journal written again decodes to the same images.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "journal.hh"

namespace {

// Images and extents are matched by position, so the same ones in another order count as
// different. The size checks come first because both loops index b with a's bounds.
bool same(const std::vector<journal::FileImage>& a, const std::vector<journal::FileImage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].suffix != b[i].suffix || a[i].existed != b[i].existed ||
        a[i].original_size != b[i].original_size || a[i].extents.size() != b[i].extents.size())
      return false;
    for (std::size_t e = 0; e < a[i].extents.size(); ++e) {
      const journal::Extent &x = a[i].extents[e], &y = b[i].extents[e];
      // Equal lengths are established before memcmp reads both buffers; empty ones skip it, since
      // data() may then be null.
      if (x.offset != y.offset || x.bytes.size() != y.bytes.size() ||
          (!x.bytes.empty() && std::memcmp(x.bytes.data(), y.bytes.data(), x.bytes.size()) != 0))
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<journal::FileImage> images;
  // Refusing the input is a normal outcome; only accepted input must meet the checks below.
  if (!journal::Decode({data, size}, &images)) return 0;
  for (const journal::FileImage& image : images) {
    if (!journal::ValidSuffix(image.suffix)) std::abort();
    // Testing the offset first keeps the subtraction from going below zero. With original_size 10
    // and offset 8, 2 bytes pass and 3 abort.
    for (const journal::Extent& e : image.extents)
      if (e.offset > image.original_size || e.bytes.size() > image.original_size - e.offset)
        std::abort();
  }
  journal::Writer writer;
  for (const journal::FileImage& image : images) {
    writer.BeginFile(image.suffix, image.existed, image.original_size);
    for (const journal::Extent& e : image.extents) {
      unsigned char* room = writer.AddExtent(e.offset, e.bytes.size());
      if (!e.bytes.empty()) std::memcpy(room, e.bytes.data(), e.bytes.size());
    }
  }
  const std::vector<unsigned char>& again = writer.Finish();
  std::vector<journal::FileImage> decoded;
  // Decoded images are compared, not the journal bytes, so an encoding that differs from the input
  // is accepted.
  if (!journal::Decode(again, &decoded) || !same(images, decoded)) std::abort();
  return 0;
}
