// Speech file readers for the loader: SPHERE files through the toolkit's header reader and
// shortpack decoder, everything else through libsndfile, with headerless samples as the last
// resort.
#include "speechread.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "errorstr.h"
#include "headscan.h"
#include "plumbing.hh"
#include "sampzip.h"

namespace {

constexpr int kRawRate = 16000;
constexpr std::size_t kReadBlock = 1 << 16;

using FileHandle = speechkit::FileGuard;
using SampleBuffer = speechkit::CHeap<short>;
using speechkit::fail_fixed;

struct CloseSndfile {
  void operator()(SNDFILE* sf) const noexcept { sf_close(sf); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, CloseSndfile>;

// Opens name for reading, or hands out the stdin stream (which is not closed) for "-". Null
// with ErrorString set when the file cannot be opened.
FILE* open_input(const char* name, FileHandle& owner) {
  if (std::strcmp(name, "-") == 0) return stdin;
  errno = 0;
  owner.reset(std::fopen(name, "rb"));
  if (!owner) SetErrorString("fopen failed");
  return owner.get();
}

// The bytes of a whole input in one block of the C heap, so that a reader can decode samples in
// place and hand the same block out, never holding a file's bytes and its samples at once.
struct ByteBlock {
  ByteBlock() = default;
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ~ByteBlock() { std::free(data); }
  unsigned char* release() {
    unsigned char* p = data;
    data = nullptr;
    size = capacity = 0;
    return p;
  }
  bool reserve(std::size_t wanted) {
    if (wanted <= capacity) return true;
    errno = 0;  // a failure is reported by the error rule
    void* p = data == nullptr ? std::malloc(wanted) : std::realloc(data, wanted);
    if (p == nullptr) return false;
    data = static_cast<unsigned char*>(p);
    capacity = wanted;
    return true;
  }
  unsigned char* data = nullptr;
  std::size_t size = 0, capacity = 0;
};

// Reads fp to its end. False with ErrorString set on a read error or when no room is left. A
// regular file's size is reserved first, so a large file costs its size once, not the doubling
// of a growing buffer.
bool read_to_end(FILE* fp, ByteBlock& bytes) {
  struct stat st;
  const long at = std::ftell(fp);
  if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size >= at) {
    // One byte more than the rest of the file, so that the end is seen without growing.
    if (!bytes.reserve(bytes.size + static_cast<std::size_t>(st.st_size - at) + 1)) {
      speechkit::fail_with(false, "malloc failed");
      return false;
    }
  }
  for (;;) {
    if (bytes.capacity - bytes.size < kReadBlock) {
      const std::size_t grown =
          std::max(bytes.capacity + bytes.capacity / 2, bytes.size + kReadBlock);
      if (!bytes.reserve(grown)) {
        speechkit::fail_with(false, "malloc failed");
        return false;
      }
    }
    const std::size_t room = bytes.capacity - bytes.size;
    errno = 0;
    const std::size_t got = std::fread(bytes.data + bytes.size, 1, room, fp);
    bytes.size += got;
    if (got < room) {
      if (std::ferror(fp)) {
        SetErrorString("fread failed");
        return false;
      }
      return true;
    }
  }
}

// Turns the first 2 x count bytes of the block into count host-order samples in place (each
// sample is written over the two bytes it was read from, so nothing is overwritten before it is
// read) and hands the block out, shrunk to the samples.
short* samples_in_place(ByteBlock& bytes, std::size_t count, bool little_endian) {
  unsigned char* b = bytes.data;
  for (std::size_t i = 0; i < count; ++i) {
    const auto s = static_cast<short>(little_endian ? speechkit::GetLittle16(b + 2 * i)
                                                    : speechkit::GetBig16(b + 2 * i));
    std::memcpy(b + 2 * i, &s, sizeof s);
  }
  const std::size_t kept = count == 0 ? 1 : count * sizeof(short);
  if (void* shrunk = std::realloc(bytes.data, kept))
    bytes.data = static_cast<unsigned char*>(shrunk);
  return reinterpret_cast<short*>(bytes.release());
}

// A buffer of at least one sample, so that an empty result is still a block to free.
short* allocate_samples(std::size_t count) {
  errno = 0;  // a failure is reported by the error rule
  return static_cast<short*>(std::malloc((count == 0 ? 1 : count) * sizeof(short)));
}

// ---- SPHERE files ----

// Owns the records of one header parse: the table is emptied first (as a parse would, leaving
// earlier records to whoever took them), and the records found there are released at the end.
struct ParsedFields {
  ParsedFields() {
    for (int i = 0; i < farray_fields; ++i) farray[i] = nullptr;
    farray_fields = 0;
  }
  ~ParsedFields() {
    for (int i = 0; i < farray_fields; ++i) {
      spx_deallocate_field(farray[i]);
      farray[i] = nullptr;
    }
    farray_fields = 0;
  }
  const spx_field* find(std::string_view name) const {
    for (int i = 0; i < farray_fields; ++i)
      if (farray[i] != nullptr && name == farray[i]->name) return farray[i];
    return nullptr;
  }
};

// A whole decimal integer from 0 to INT_MAX.
bool parse_count(const spx_field* field, int* value) {
  const std::string_view text(field->value, static_cast<std::size_t>(field->value_len));
  if (text.empty() || text.size() > 10) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// Reads an integer field; a missing field gives fallback, or fails when fallback is negative.
bool integer_field(const ParsedFields& fields, const char* name, int fallback, int* value) {
  const spx_field* field = fields.find(name);
  if (field == nullptr) {
    *value = fallback;
    return fallback >= 0;
  }
  return parse_count(field, value);
}

std::string_view text_field(const ParsedFields& fields, const char* name) {
  const spx_field* field = fields.find(name);
  if (field == nullptr) return {};
  return {field->value, static_cast<std::size_t>(field->value_len)};
}

enum class Coding { kPcm, kMuLaw, kShortpack, kUnknown };

Coding coding_of(std::string_view sample_coding) {
  if (sample_coding.find("shortpack") != std::string_view::npos) return Coding::kShortpack;
  const std::string_view first = sample_coding.substr(0, sample_coding.find(','));
  if (first.empty() || first == "pcm") return Coding::kPcm;
  if (first == "ulaw" || first == "mu-law") return Coding::kMuLaw;
  return Coding::kUnknown;
}

short mu_law_to_linear(unsigned char byte) {
  const int u = ~byte & 0xff;
  const int exponent = (u >> 4) & 0x07;
  const int magnitude = ((((u & 0x0f) << 3) + 0x84) << exponent) - 0x84;
  return static_cast<short>((u & 0x80) != 0 ? -magnitude : magnitude);
}

constexpr char kContradicts[] = "SPHERE header does not match the file's length";

// Decodes exactly count (at least 1) samples from the whole of data.
int decode_shortpack(const ByteBlock& data, int count, short* out) {
  FileHandle memory(fmemopen(data.data, data.size, "rb"));
  if (!memory) return fail_fixed(-1, "fmemopen failed");
  if (ReadShortpackedData(out, count, memory.get()) != count) return fail_fixed(-1, kContradicts);
  if (std::getc(memory.get()) != EOF) return fail_fixed(-1, kContradicts);
  return 0;
}

// ---- Everything libsndfile reads ----

struct MemoryFile {
  const ByteBlock* bytes;
  sf_count_t position;
};

sf_count_t memory_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes->size);
}

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(file->bytes->size);
  sf_count_t target = offset;
  if (whence == SEEK_CUR) target = file->position + offset;
  if (whence == SEEK_END) target = size + offset;
  if (target < 0 || target > size) return -1;
  file->position = target;
  return target;
}

sf_count_t memory_read(void* destination, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(file->bytes->size);
  if (count < 0) return 0;
  const sf_count_t n = count < size - file->position ? count : size - file->position;
  std::memcpy(destination, file->bytes->data + file->position, static_cast<std::size_t>(n));
  file->position += n;
  return n;
}

sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// Length of the MPEG audio frame whose four-byte header starts at p, or 0 when p holds none.
int mpeg_frame_length(const unsigned char* p) {
  if (p[0] != 0xff || (p[1] & 0xe0) != 0xe0) return 0;
  const int version = (p[1] >> 3) & 3;      // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
  const int layer = 4 - ((p[1] >> 1) & 3);  // 4 is reserved
  const int bitrate_index = p[2] >> 4;
  const int rate_index = (p[2] >> 2) & 3;
  const int padding = (p[2] >> 1) & 1;
  if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
    return 0;
  static constexpr int kRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  static constexpr int kKbps[2][3][15] = {
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}};
  const bool mpeg1 = version == 3;
  const int bitrate = 1000 * kKbps[mpeg1 ? 1 : 0][layer - 1][bitrate_index];
  const int rate = kRates[version][rate_index];
  if (layer == 1) return (12 * bitrate / rate + padding) * 4;
  if (layer == 3 && !mpeg1) return 72 * bitrate / rate + padding;
  return 144 * bitrate / rate + padding;
}

// libsndfile takes a file that merely begins like an MPEG audio frame for MP3, and so would
// headerless samples that begin with, say, the sample -1. Such a start counts as MPEG only when
// a chain of frames follows it; files that do not begin like a frame are not affected.
bool mistaken_for_mpeg(const ByteBlock& block) {
  constexpr int kFramesToSee = 4;
  const unsigned char* bytes = block.data;
  const std::size_t size = block.size;
  if (size < 4 || bytes[0] != 0xff || (bytes[1] & 0xe0) != 0xe0) return false;
  std::size_t at = 0;
  for (int frame = 0; frame < kFramesToSee; ++frame) {
    if (at == size && frame > 0) return false;  // whole frames up to the end
    if (at + 4 > size) return true;
    const int length = mpeg_frame_length(bytes + at);
    if (length <= 4) return true;
    at += static_cast<std::size_t>(length);
  }
  return false;
}

// A floating-point sample of full scale 1.0 as a 16-bit one; 16-bit samples stored as floats
// (divided by 32768) come back exactly.
short float_to_sample(float f) {
  const float scaled = std::nearbyint(f * 32768.0f);
  if (!(scaled > -32768.0f)) return -32768;  // NaN included
  if (scaled > 32767.0f) return 32767;
  return static_cast<short>(scaled);
}

// Headerless 16-bit little-endian samples at raw_rate Hz; an odd last byte is not a sample.
int read_raw(ByteBlock& bytes, short** samples, int* rate, int raw_rate) {
  const std::size_t count = bytes.size / 2;
  if (count > static_cast<std::size_t>(INT_MAX)) return fail_fixed(-1, "too many samples");
  *samples = samples_in_place(bytes, count, true);
  *rate = raw_rate;
  return static_cast<int>(count);
}

int wav_read(const char* name, short** samples, int* rate) {
  FileHandle owner;
  FILE* fp = open_input(name, owner);
  if (fp == nullptr) return -1;

  ParsedFields fields;
  const char* message = nullptr;
  int header_size = 0;
  if (spx_read_header(fp, &header_size, 1, &message) != 0) return fail_fixed(-1, message);

  int sample_rate, count, channels;
  if (fields.find("sample_rate") == nullptr)
    return fail_fixed(-1, "SPHERE header has no sample_rate");
  if (!integer_field(fields, "sample_rate", -1, &sample_rate) || sample_rate <= 0)
    return fail_fixed(-1, "bad sample_rate in SPHERE header");
  if (fields.find("sample_count") == nullptr)
    return fail_fixed(-1, "SPHERE header has no sample_count");
  if (!integer_field(fields, "sample_count", -1, &count))
    return fail_fixed(-1, "bad sample_count in SPHERE header");
  if (!integer_field(fields, "channel_count", 1, &channels))
    return fail_fixed(-1, "bad channel_count in SPHERE header");
  if (channels != 1) return fail_fixed(-1, "only one-channel SPHERE files are read");

  const Coding coding = coding_of(text_field(fields, "sample_coding"));
  if (coding == Coding::kUnknown) return fail_fixed(-1, "unsupported sample_coding in SPHERE file");
  int sample_bytes;
  if (!integer_field(fields, "sample_n_bytes", coding == Coding::kMuLaw ? 1 : 2, &sample_bytes))
    return fail_fixed(-1, "bad sample_n_bytes in SPHERE header");
  if (sample_bytes != (coding == Coding::kMuLaw ? 1 : 2))
    return fail_fixed(-1, "unsupported sample_n_bytes in SPHERE file");
  bool little_endian = false;
  if (coding == Coding::kPcm) {
    const std::string_view order = text_field(fields, "sample_byte_format");
    if (order != "01" && order != "10")
      return fail_fixed(-1, "unsupported sample_byte_format in SPHERE file");
    little_endian = order == "01";
  }

  const auto wanted = static_cast<std::size_t>(count);
  // Shortpack samples of a regular file are decoded straight from the stream, so that the
  // compressed bytes are never held beside the samples. The file's size bounds the count first.
  struct stat st;
  const long at = std::ftell(fp);
  if (coding == Coding::kShortpack && fp != stdin && at >= 0 && fstat(fileno(fp), &st) == 0 &&
      S_ISREG(st.st_mode) && st.st_size >= at) {
    const auto bytes = static_cast<std::size_t>(st.st_size - at);
    // The densest chunk, 255 samples of width 0, takes 34 bytes: 15 samples per 2 bytes.
    if (wanted > bytes / 2 * 15 || (wanted == 0 && bytes != 0)) return fail_fixed(-1, kContradicts);
    SampleBuffer out(allocate_samples(wanted));
    if (!out) return speechkit::fail_with(-1, "malloc failed");
    if (count > 0 && (ReadShortpackedData(out.get(), count, fp) != count || std::getc(fp) != EOF))
      return fail_fixed(-1, kContradicts);
    *samples = out.release();
    *rate = sample_rate;
    return count;
  }
  ByteBlock data;
  if (!read_to_end(fp, data)) return -1;
  // The data must hold the samples the header counts before room is made for them.
  switch (coding) {
    case Coding::kPcm:
      if (data.size != wanted * 2) return fail_fixed(-1, kContradicts);
      // PCM samples take the room of their bytes: decoded where they lie.
      *samples = samples_in_place(data, wanted, little_endian);
      *rate = sample_rate;
      return count;
    case Coding::kMuLaw:
      if (data.size != wanted) return fail_fixed(-1, kContradicts);
      break;
    default:
      // The densest chunk, 255 samples of width 0, takes 34 bytes: 15 samples per 2 bytes.
      if (wanted > data.size / 2 * 15 || (wanted == 0 && data.size != 0))
        return fail_fixed(-1, kContradicts);
      break;
  }
  SampleBuffer out(allocate_samples(wanted));
  if (!out) return speechkit::fail_with(-1, "malloc failed");
  short* s = out.get();
  if (coding == Coding::kMuLaw) {
    for (int i = 0; i < count; ++i) s[i] = mu_law_to_linear(data.data[i]);
  } else if (count > 0 && decode_shortpack(data, count, s) != 0) {
    return -1;
  }
  *samples = out.release();
  *rate = sample_rate;
  return count;
}

// Reads every frame of an open sound file as 16-bit samples into one block of the C heap, sized
// from the frame count the file declares (bounded by its bytes, a damaged or streamed file's
// count not being relied on) and grown only when more arrives.
int read_sound(SNDFILE* sf, const SF_INFO& info, std::size_t byte_bound, short** samples) {
  const int subformat = info.format & SF_FORMAT_SUBMASK;
  const bool floating = subformat == SF_FORMAT_FLOAT || subformat == SF_FORMAT_DOUBLE;
  constexpr sf_count_t kBlock = 1 << 15;
  std::size_t capacity = static_cast<std::size_t>(kBlock);
  if (info.frames > 0 && static_cast<std::size_t>(info.frames) <= byte_bound)
    capacity = static_cast<std::size_t>(info.frames) + 1;
  SampleBuffer out(allocate_samples(capacity));
  if (!out) return speechkit::fail_with(-1, "malloc failed");
  std::vector<float> block(floating ? kBlock : 0);
  std::size_t got = 0;
  for (;;) {
    if (capacity - got < static_cast<std::size_t>(kBlock)) {
      const std::size_t grown = std::max(capacity + capacity / 2, got + kBlock);
      if (grown > static_cast<std::size_t>(INT_MAX)) return fail_fixed(-1, "too many samples");
      errno = 0;
      void* p = std::realloc(out.get(), grown * sizeof(short));
      if (p == nullptr) return speechkit::fail_with(-1, "malloc failed");
      static_cast<void>(out.release());  // realloc moved the block: p owns it now
      out.reset(static_cast<short*>(p));
      capacity = grown;
    }
    sf_count_t n;
    if (floating) {
      // libsndfile hands floating-point samples to a short reader unscaled; full scale is 1.0.
      n = sf_readf_float(sf, block.data(), kBlock);
      for (sf_count_t k = 0; k < n; ++k) out.get()[got + k] = float_to_sample(block[k]);
    } else {
      n = sf_readf_short(sf, out.get() + got, kBlock);
    }
    got += static_cast<std::size_t>(n > 0 ? n : 0);
    if (got > static_cast<std::size_t>(INT_MAX)) return fail_fixed(-1, "too many samples");
    if (n < kBlock) break;
  }
  if (sf_error(sf) != SF_ERR_NO_ERROR) return fail_fixed(-1, sf_error_number(sf_error(sf)));
  if (void* p = std::realloc(out.get(), (got == 0 ? 1 : got) * sizeof(short))) {
    static_cast<void>(out.release());  // realloc moved the block: p owns it now
    out.reset(static_cast<short*>(p));
  }
  *samples = out.release();
  return static_cast<int>(got);
}

int check_sound(const SF_INFO& info) {
  if (info.channels != 1) return fail_fixed(-1, "only one-channel sound files are read");
  if (info.samplerate <= 0) return fail_fixed(-1, "bad sampling rate in sound file");
  return 0;
}

// A regular file that does not begin like an MPEG frame goes to libsndfile by its descriptor, so
// that its bytes are never held in memory beside its samples. Returns 1 when it took the file
// (its result, or -1 with ErrorString set, in *result), 0 when the caller should read the stream
// into memory instead; the stream is then still at its start.
int read_regular_sound(FILE* fp, short** samples, int* rate, int raw_rate, int* headerless,
                       int* result) {
  struct stat st;
  if (fp == stdin || fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  unsigned char first[2] = {0, 0};
  const std::size_t head = std::fread(first, 1, 2, fp);
  std::rewind(fp);
  if (head == 2 && first[0] == 0xff && (first[1] & 0xe0) == 0xe0) return 0;
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  // libsndfile gets a descriptor of its own: it closes the one it is given when it fails to
  // open, whatever it is told, and the stream still needs its own for headerless samples.
  const int fd = dup(fileno(fp));
  if (fd < 0) return 0;
  SndfileHandle sf(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
  *result = -1;
  if (!sf) {
    const int error = sf_error(nullptr);
    if (error != SF_ERR_UNRECOGNISED_FORMAT) {
      fail_fixed(-1, sf_error_number(error));
      return 1;
    }
    ByteBlock bytes;
    std::rewind(fp);
    if (!read_to_end(fp, bytes)) return 1;
    if (headerless != nullptr) *headerless = 1;
    *result = read_raw(bytes, samples, rate, raw_rate);
    return 1;
  }
  if (check_sound(info) != 0) return 1;
  *result = read_sound(sf.get(), info, static_cast<std::size_t>(st.st_size), samples);
  if (*result >= 0) *rate = info.samplerate;
  return 1;
}

int adc_read(const char* name, short** samples, int* rate, int raw_rate, int* headerless) {
  if (headerless != nullptr) *headerless = 0;
  ByteBlock bytes;
  {
    FileHandle owner;
    FILE* fp = open_input(name, owner);
    if (fp == nullptr) return -1;
    int result = -1;
    if (read_regular_sound(fp, samples, rate, raw_rate, headerless, &result) != 0) return result;
    if (!read_to_end(fp, bytes)) return -1;
  }

  if (mistaken_for_mpeg(bytes)) {
    if (headerless != nullptr) *headerless = 1;
    return read_raw(bytes, samples, rate, raw_rate);
  }
  MemoryFile file{&bytes, 0};
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SndfileHandle sf(sf_open_virtual(&io, SFM_READ, &info, &file));
  if (!sf) {
    const int error = sf_error(nullptr);
    if (error == SF_ERR_UNRECOGNISED_FORMAT) {
      if (headerless != nullptr) *headerless = 1;
      return read_raw(bytes, samples, rate, raw_rate);
    }
    return fail_fixed(-1, sf_error_number(error));
  }
  if (check_sound(info) != 0) return -1;
  const int n = read_sound(sf.get(), info, bytes.size, samples);
  if (n >= 0) *rate = info.samplerate;
  return n;
}

}  // namespace

// The readers collect the file in standard containers; running out of memory there is the
// reader's own failure, not an exception in a C caller.
int WavRead(const char* name, short** samples, int* rate) {
  return speechkit::AtCBoundary(-1, "malloc failed", [&] { return wav_read(name, samples, rate); });
}

int AdcRead(const char* name, short** samples, int* rate) {
  return AdcReadWithRate(name, samples, rate, kRawRate, nullptr);
}

int AdcReadWithRate(const char* name, short** samples, int* rate, int raw_rate, int* headerless) {
  return speechkit::AtCBoundary(
      -1, "malloc failed", [&] { return adc_read(name, samples, rate, raw_rate, headerless); });
}
