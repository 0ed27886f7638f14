// Speech file readers for the loader: SPHERE files through the toolkit's header reader and
// shortpack decoder, everything else through libsndfile, with headerless samples as the last
// resort.
#include "speechread.h"

#include <sndfile.h>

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

// Reads fp to its end. False with ErrorString set on a read error.
bool read_to_end(FILE* fp, std::vector<unsigned char>& bytes) {
  for (;;) {
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + kReadBlock);
    errno = 0;
    const std::size_t got = std::fread(bytes.data() + old_size, 1, kReadBlock, fp);
    bytes.resize(old_size + got);
    if (got < kReadBlock) {
      if (std::ferror(fp)) {
        SetErrorString("fread failed");
        return false;
      }
      return true;
    }
  }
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
int decode_shortpack(const std::vector<unsigned char>& data, int count, short* out) {
  FileHandle memory(fmemopen(const_cast<unsigned char*>(data.data()), data.size(), "rb"));
  if (!memory) return fail_fixed(-1, "fmemopen failed");
  if (ReadShortpackedData(out, count, memory.get()) != count) return fail_fixed(-1, kContradicts);
  if (std::getc(memory.get()) != EOF) return fail_fixed(-1, kContradicts);
  return 0;
}

// ---- Everything libsndfile reads ----

struct MemoryFile {
  const std::vector<unsigned char>* bytes;
  sf_count_t position;
};

sf_count_t memory_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes->size());
}

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(file->bytes->size());
  sf_count_t target = offset;
  if (whence == SEEK_CUR) target = file->position + offset;
  if (whence == SEEK_END) target = size + offset;
  if (target < 0 || target > size) return -1;
  file->position = target;
  return target;
}

sf_count_t memory_read(void* destination, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(file->bytes->size());
  if (count < 0) return 0;
  const sf_count_t n = count < size - file->position ? count : size - file->position;
  std::memcpy(destination, file->bytes->data() + file->position, static_cast<std::size_t>(n));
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
bool mistaken_for_mpeg(const std::vector<unsigned char>& bytes) {
  constexpr int kFramesToSee = 4;
  if (bytes.size() < 4 || bytes[0] != 0xff || (bytes[1] & 0xe0) != 0xe0) return false;
  std::size_t at = 0;
  for (int frame = 0; frame < kFramesToSee; ++frame) {
    if (at == bytes.size() && frame > 0) return false;  // whole frames up to the end
    if (at + 4 > bytes.size()) return true;
    const int length = mpeg_frame_length(bytes.data() + at);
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

// Headerless 16-bit little-endian samples; an odd last byte is not a sample.
int read_raw(const std::vector<unsigned char>& bytes, short** samples, int* rate) {
  const std::size_t count = bytes.size() / 2;
  if (count > static_cast<std::size_t>(INT_MAX)) return fail_fixed(-1, "too many samples");
  SampleBuffer out(allocate_samples(count));
  if (!out) return speechkit::fail_with(-1, "malloc failed");
  for (std::size_t i = 0; i < count; ++i)
    out.get()[i] = static_cast<short>(speechkit::GetLittle16(&bytes[2 * i]));
  *samples = out.release();
  *rate = kRawRate;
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

  std::vector<unsigned char> data;
  if (!read_to_end(fp, data)) return -1;
  // The data must hold the samples the header counts before room is made for them.
  const auto wanted = static_cast<std::size_t>(count);
  switch (coding) {
    case Coding::kPcm:
      if (data.size() != wanted * 2) return fail_fixed(-1, kContradicts);
      break;
    case Coding::kMuLaw:
      if (data.size() != wanted) return fail_fixed(-1, kContradicts);
      break;
    default:
      // The densest chunk, 255 samples of width 0, takes 34 bytes: 15 samples per 2 bytes.
      if (wanted > data.size() / 2 * 15 || (wanted == 0 && !data.empty()))
        return fail_fixed(-1, kContradicts);
      break;
  }
  SampleBuffer out(allocate_samples(wanted));
  if (!out) return speechkit::fail_with(-1, "malloc failed");
  short* s = out.get();
  if (coding == Coding::kPcm) {
    for (int i = 0; i < count; ++i) {
      const unsigned char* sample = &data[2 * i];
      s[i] = static_cast<short>(little_endian ? speechkit::GetLittle16(sample)
                                              : speechkit::GetBig16(sample));
    }
  } else if (coding == Coding::kMuLaw) {
    for (int i = 0; i < count; ++i) s[i] = mu_law_to_linear(data[i]);
  } else if (count > 0 && decode_shortpack(data, count, s) != 0) {
    return -1;
  }
  *samples = out.release();
  *rate = sample_rate;
  return count;
}

int adc_read(const char* name, short** samples, int* rate) {
  std::vector<unsigned char> bytes;
  {
    FileHandle owner;
    FILE* fp = open_input(name, owner);
    if (fp == nullptr) return -1;
    if (!read_to_end(fp, bytes)) return -1;
  }

  if (mistaken_for_mpeg(bytes)) return read_raw(bytes, samples, rate);
  MemoryFile file{&bytes, 0};
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SndfileHandle sf(sf_open_virtual(&io, SFM_READ, &info, &file));
  if (!sf) {
    const int error = sf_error(nullptr);
    if (error == SF_ERR_UNRECOGNISED_FORMAT) return read_raw(bytes, samples, rate);
    return fail_fixed(-1, sf_error_number(error));
  }
  if (info.channels != 1) return fail_fixed(-1, "only one-channel sound files are read");
  if (info.samplerate <= 0) return fail_fixed(-1, "bad sampling rate in sound file");
  // Read in blocks: the frame count a damaged or streamed file declares is not relied on.
  const int subformat = info.format & SF_FORMAT_SUBMASK;
  const bool floating = subformat == SF_FORMAT_FLOAT || subformat == SF_FORMAT_DOUBLE;
  constexpr sf_count_t kBlock = 1 << 15;
  std::vector<short> collected;
  std::vector<float> block(floating ? kBlock : 0);
  for (;;) {
    const std::size_t old_size = collected.size();
    if (old_size + kBlock > static_cast<std::size_t>(INT_MAX))
      return fail_fixed(-1, "too many samples");
    collected.resize(old_size + kBlock);
    sf_count_t n;
    if (floating) {
      // libsndfile hands floating-point samples to a short reader unscaled; full scale is 1.0.
      n = sf_readf_float(sf.get(), block.data(), kBlock);
      for (sf_count_t k = 0; k < n; ++k) collected[old_size + k] = float_to_sample(block[k]);
    } else {
      n = sf_readf_short(sf.get(), collected.data() + old_size, kBlock);
    }
    collected.resize(old_size + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < kBlock) break;
  }
  if (sf_error(sf.get()) != SF_ERR_NO_ERROR)
    return fail_fixed(-1, sf_error_number(sf_error(sf.get())));
  SampleBuffer out(allocate_samples(collected.size()));
  if (!out) return speechkit::fail_with(-1, "malloc failed");
  std::memcpy(out.get(), collected.data(), collected.size() * sizeof(short));
  const auto got = collected.size();
  *samples = out.release();
  *rate = info.samplerate;
  return static_cast<int>(got);
}

}  // namespace

// The readers collect the file in standard containers; running out of memory there is the
// reader's own failure, not an exception in a C caller.
int WavRead(const char* name, short** samples, int* rate) {
  return speechkit::AtCBoundary(-1, "malloc failed", [&] { return wav_read(name, samples, rate); });
}

int AdcRead(const char* name, short** samples, int* rate) {
  return speechkit::AtCBoundary(-1, "malloc failed", [&] { return adc_read(name, samples, rate); });
}
