// spconv: converts a speech file. Anything the loader reads (SPHERE with PCM, shortpack or
// mu-law samples, whatever libsndfile reads, headerless samples) becomes WAV, FLAC or headerless
// samples through libsndfile, or a SPHERE file of 16-bit PCM or shortpack whose header the
// toolkit's SPHERE reader (and sox, for PCM) reads.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "errorstr.h"
#include "plumbing.hh"
#include "program_options.hh"
#include "sampzip.h"
#include "vecio.hh"
#include "waveload.h"

namespace {

// The leading colon makes getopt return ':' when an option lacks its value, which lets run() tell
// that case from an unknown option.
constexpr char kOptions[] = ":t:o:r:h";
constexpr int kRawRate = 16000;
constexpr int kMaxRate = 1000000;
// Must agree with the size written as text in the second line of sphere_header().
constexpr int kSphereHeaderBytes = 1024;

// kNone stands for a kind that could not be determined; run() refuses it before anything is
// loaded.
enum class Kind { kWav, kFlac, kRaw, kSphere, kShortpack, kNone };

void usage(FILE* to) {
  std::fprintf(to,
               "usage: spconv [-t wav|flac|raw|sph|shortpack] [-r rate] [-o file] file|-\n"
               "\n"
               "Converts a speech file (SPHERE with PCM, shortpack or mu-law samples, any\n"
               "one-channel format libsndfile reads, or headerless 16-bit little-endian samples)\n"
               "to WAV, FLAC or headerless samples (16-bit little-endian), or to a SPHERE file of\n"
               "16-bit PCM (little-endian) or shortpack. \"-\" is standard input.\n"
               "\n"
               "\t-t kind    output kind                 [from the output's extension:\n"
               "\t           .wav, .flac, .raw or .pcm, .sph (PCM); shortpack only by -t]\n"
               "\t-r rate    sampling rate of headerless input in Hz   [%d, with a warning]\n"
               "\t-o file    output file                               [standard output]\n"
               "\t-h, --help this help message\n"
               "\t--version  the toolkit's version\n",
               kRawRate);
}

[[noreturn]] void usage_error() {
  usage(stderr);
  std::exit(1);
}

int fail(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "spconv: %s: %s\n", name.c_str(), why.c_str());
  return 1;
}

// Serves both -t values and file name extensions. The match is case-sensitive, so "WAV" gives
// kNone.
Kind kind_named(const std::string& t) {
  if (t == "wav") return Kind::kWav;
  if (t == "flac") return Kind::kFlac;
  if (t == "raw" || t == "pcm") return Kind::kRaw;
  if (t == "sph") return Kind::kSphere;
  if (t == "shortpack") return Kind::kShortpack;
  return Kind::kNone;
}

// ---- libsndfile output into memory, then to the output stream ----

struct MemorySink {
  std::vector<unsigned char> bytes;
  sf_count_t position = 0;
};

sf_count_t sink_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemorySink*>(user)->bytes.size());
}
// Positions past the end are accepted, and only one before the start is refused. The bytes do not
// grow until a write happens there.
sf_count_t sink_seek(sf_count_t offset, int whence, void* user) {
  auto* s = static_cast<MemorySink*>(user);
  const sf_count_t base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? s->position
                                               : static_cast<sf_count_t>(s->bytes.size());
  if (base + offset < 0) return -1;
  s->position = base + offset;
  return s->position;
}
sf_count_t sink_read(void* to, sf_count_t count, void* user) {
  auto* s = static_cast<MemorySink*>(user);
  const auto size = static_cast<sf_count_t>(s->bytes.size());
  // A position at or past the end reads as end of file, and a read that crosses the end is cut
  // short: with 100 bytes and position 90, a request for 20 gives 10.
  const sf_count_t n = s->position >= size ? 0 : std::min(count, size - s->position);
  if (n > 0) std::memcpy(to, s->bytes.data() + s->position, static_cast<std::size_t>(n));
  s->position += n;
  return n;
}
sf_count_t sink_write(const void* from, sf_count_t count, void* user) {
  auto* s = static_cast<MemorySink*>(user);
  const auto end = static_cast<std::size_t>(s->position + count);
  // Grows only when the write passes the end, so rewriting 4 bytes at position 4 of a finished
  // file keeps its length. After a seek past the end, resize fills the gap with zeros.
  if (end > s->bytes.size()) s->bytes.resize(end);
  std::memcpy(s->bytes.data() + s->position, from, static_cast<std::size_t>(count));
  s->position += count;
  return count;
}
sf_count_t sink_tell(void* user) { return static_cast<MemorySink*>(user)->position; }

struct CloseSndfile {
  void operator()(SNDFILE* sf) const noexcept { sf_close(sf); }
};

// The samples as a libsndfile file of the given kind; false with *why set.
bool encode_sound(Kind kind, const short* samples, int n, int rate, MemorySink* sink,
                  std::string* why) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = rate;
  info.channels = 1;
  // Every kind other than WAV and FLAC ends up as headerless samples here, so the caller must keep
  // the SPHERE kinds out. The byte order is fixed for headerless output because nothing in such a
  // file can state it.
  info.format = kind == Kind::kWav    ? SF_FORMAT_WAV | SF_FORMAT_PCM_16
                : kind == Kind::kFlac ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16
                                      : SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
  SF_VIRTUAL_IO io{sink_length, sink_seek, sink_read, sink_write, sink_tell};
  // The handle keeps a pointer to the sink and may still write through it while closing, so the
  // sink must outlive the handle.
  std::unique_ptr<SNDFILE, CloseSndfile> sf(sf_open_virtual(&io, SFM_WRITE, &info, sink));
  if (!sf) {
    *why = sf_strerror(nullptr);
    return false;
  }
  if (sf_write_short(sf.get(), samples, n) != n) {
    *why = sf_strerror(sf.get());
    return false;
  }
  // Closing can write the last data and the final header, so its result counts as part of the
  // encoding. release() comes first so that the deleter does not close the same handle again.
  if (sf_close(sf.release()) != 0) {
    *why = "libsndfile could not finish the file";
    return false;
  }
  return true;
}

// ---- SPHERE ----

// The header: the label line, the size line, one field line ("name -type value") per field,
// the end line, blanks up to the header size.
std::string sphere_header(int n, int rate, bool shortpack) {
  std::string text = "NIST_1A\n   1024\n";
  const auto add_int = [&](const char* name, long v) {
    text += std::string(name) + " -i " + std::to_string(v) + "\n";
  };
  // The type carries the length of the value, so "pcm" becomes "-s3 pcm" and the 28-character
  // shortpack coding becomes "-s28".
  const auto add_string = [&](const char* name, const std::string& v) {
    text += std::string(name) + " -s" + std::to_string(v.size()) + " " + v + "\n";
  };
  add_int("sample_count", n);
  add_int("sample_rate", rate);
  add_int("channel_count", 1);
  add_int("sample_n_bytes", 2);
  add_int("sample_sig_bits", 16);
  // Shortpack words are stored most significant byte first; PCM is written little-endian.
  add_string("sample_byte_format", shortpack ? "10" : "01");
  add_string("sample_coding", shortpack ? "pcm,embedded-shortpack-v2.00" : "pcm");
  text += "end_head\n";
  // The samples start right after this block, so its length must be exact. The fields take little
  // more than 200 characters even with the largest count; a text over 1024 would be cut here,
  // losing end_head.
  text.resize(kSphereHeaderBytes, ' ');
  return text;
}

bool write_sphere(FILE* f, const short* samples, int n, int rate, bool shortpack) {
  const std::string header = sphere_header(n, rate, shortpack);
  if (std::fwrite(header.data(), 1, header.size(), f) != header.size()) return false;
  // An empty input is complete with the header alone, so the shortpack writer is not called for
  // it.
  if (shortpack) return n == 0 || WriteShortpackedData(samples, n, f) == n;
  std::vector<unsigned char> block;
  constexpr int kBlock = 1 << 15;
  // Writes at most 32768 samples at a time to bound the buffer: 40000 samples go out as blocks of
  // 32768 and 7232.
  for (int at = 0; at < n; at += kBlock) {
    const int count = std::min(kBlock, n - at);
    block.resize(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
      // Going through unsigned short gives the same bytes on any host: -2 becomes 0xfffe and is
      // stored as fe, then ff.
      const auto s = static_cast<unsigned short>(samples[at + i]);
      block[2 * i] = static_cast<unsigned char>(s & 0xff);
      block[2 * i + 1] = static_cast<unsigned char>(s >> 8);
    }
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return false;
  }
  return true;
}

int run(int argc, char** argv) {
  speechkit::AnswerHelpOrVersion(argc, argv, "spconv", usage);
  const char* kind_text = nullptr;
  std::string output;
  int raw_rate = kRawRate;
  // Kept apart from the rate itself, so that an explicit "-r 16000" silences the warning about
  // headerless input although it equals the default.
  bool rate_given = false;
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 't':
        kind_text = optarg;
        break;
      case 'o':
        output = optarg;
        break;
      case 'r': {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(optarg, &end, 10);
        // Refuses empty text, trailing characters as in "16000x", values too large for long
        // (errno, cleared above) and rates out of range.
        if (end == optarg || *end != '\0' || errno != 0 || v < 1 || v > kMaxRate) {
          std::fprintf(stderr, "spconv: -r needs a sampling rate from 1 to %d Hz, not \"%s\"\n",
                       kMaxRate, optarg);
          return 1;
        }
        raw_rate = static_cast<int>(v);
        rate_given = true;
        break;
      }
      case 'h':
        usage(stdout);
        return 0;
      case ':':
        std::fprintf(stderr, "spconv: -%c needs a value\n", optopt);
        usage_error();
      default:
        std::fprintf(stderr, "spconv: unknown option -%c\n", optopt);
        usage_error();
    }
  }
  if (argc - optind != 1) usage_error();
  const std::string input = argv[optind];

  Kind kind = Kind::kNone;
  if (kind_text != nullptr) {
    kind = kind_named(kind_text);
    if (kind == Kind::kNone) {
      std::fprintf(stderr, "spconv: -t needs wav, flac, raw, sph or shortpack, not \"%s\"\n",
                   kind_text);
      return 1;
    }
  } else if (!output.empty() && output != "-") {
    const std::size_t dot = output.rfind('.');
    const std::size_t slash = output.rfind('/');
    // The dot must come after the last slash, so "out.d/take" has no extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      kind = kind_named(output.substr(dot + 1));
    // A name ending in ".shortpack" does not choose that kind; only -t does.
    if (kind == Kind::kShortpack) kind = Kind::kNone;
  }
  if (kind == Kind::kNone) {
    return fail(output.empty() ? "standard output" : output,
                "no output kind: give -t, or a name ending in .wav, .flac, .raw, .pcm or .sph");
  }
  // Checked before the output is opened, so that the input cannot be overwritten while it is
  // converted.
  if (!output.empty() && output != "-" && speechkit::SameFile(output.c_str(), input.c_str()))
    return fail(output, "is the input; refused");

  short* raw = nullptr;
  float rate = 0.0f;
  int headerless = 0;
  // The loader peeks at a named file, closes it and lets the reader open it again: a pipe or
  // device would lose what the peek took, so it is read as the standard input stream instead.
  std::string load_name = input;
  struct stat st;
  // A name that stat cannot find, or a directory, keeps its own name, which leaves the refusal to
  // the loader.
  if (input != "-" && stat(input.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    errno = 0;
    if (std::freopen(input.c_str(), "rb", stdin) == nullptr)
      return fail(input, vecio::system_text("fopen failed"));
    load_name = "-";
  }
  const int n = WaveLoadWithRate(load_name.c_str(), &raw, &rate, raw_rate, &headerless);
  // Messages use the name the user gave, even when the data was redirected through standard input.
  const std::string shown = input == "-" ? "standard input" : input;
  if (n < 0) return fail(shown, ErrorString);
  speechkit::CHeap<short> samples(raw);
  if (headerless != 0 && !rate_given) {
    std::fprintf(stderr,
                 "spconv: %s: no header; read as 16-bit little-endian samples at %d Hz (-r sets "
                 "the rate)\n",
                 shown.c_str(), kRawRate);
  }
  // Rounds instead of truncating, so a rate of 7999.9 becomes 8000.
  const int int_rate = static_cast<int>(std::lround(rate));

  std::string why;
  MemorySink sink;
  // Encoding is finished before the output is opened, so a failure here leaves the output
  // untouched.
  if ((kind == Kind::kWav || kind == Kind::kFlac || kind == Kind::kRaw) &&
      !encode_sound(kind, samples.get(), n, int_rate, &sink, &why))
    return fail(output.empty() ? "standard output" : output, why);

  vecio::Output out;
  if (!out.open(output, &why)) return fail(output, why);
  errno = 0;
  bool ok;
  if (kind == Kind::kSphere || kind == Kind::kShortpack) {
    ok = write_sphere(out.stream(), samples.get(), n, int_rate, kind == Kind::kShortpack);
  } else {
    ok = std::fwrite(sink.bytes.data(), 1, sink.bytes.size(), out.stream()) == sink.bytes.size();
  }
  // commit() is told whether the writing worked and has the last word: the exit status is 0 only
  // if it succeeds too.
  if (!out.commit(ok, &why)) return fail(out.name(), why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "spconv: out of memory\n");
    return 1;
  }
}
