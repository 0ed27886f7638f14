// Shortpack compression on ten minutes of 16 kHz speech: compression ratio and encode and
// decode speed in MB/s of raw samples, beside FLAC measured in the same run, like with like: in
// process against libFLAC's own encoder and decoder at level 0 (memory to memory), and as whole
// processes file to file (shortpack_file, a small driver over the stream routines, against
// flac -0 and -8). Medians of three runs. The speech is synthesised with espeak-ng when it is
// installed, else a speech-like signal is made here.
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kernels.hh"
#include "sampzip.h"
#include "speechread.h"

namespace {

namespace fs = std::filesystem;
using Samples = std::vector<short>;

constexpr int kRate = 16000;
// 9,600,000 samples, or 19.2 MB at two bytes each.
constexpr std::size_t kTenMinutes = 10 * 60 * kRate;

const char kText[] =
    "Speech research depends on large collections of recorded speech. Every utterance is "
    "labelled by hand, phoneme by phoneme, and the labels are checked against the waveform "
    "again and again. A compact way to keep the samples saves disk space and reading time, as "
    "long as nothing of the signal is lost. The recordings hold vowels and consonants, pauses "
    "between words, breathing, and the low hum of the room. Some speakers talk fast and some "
    "slowly; some voices are high and some are low. The quick brown fox jumps over the lazy "
    "dog, and a large fawn jumped quickly over white zinc boxes.";

// Resamples by windowed-sinc interpolation (a Hann window of 32 taps, cut off just below the
// lower Nyquist frequency). Output n lies at input n * down / up; its filter depends only on the
// fraction, one of up phases, so the taps are computed once per phase.
Samples resample(const std::vector<short>& in, int from, int to) {
  // Reducing the ratio keeps the filter table small: from 22050 to 16000, g is 50, so up is 320
  // and down is 441.
  const int g = std::gcd(from, to);
  const long up = to / g, down = from / g;
  // The cutoff is a fraction of the input's Nyquist frequency. Going from 22050 to 16000 it is
  // 0.95 * 0.726 = 0.689, which removes what the lower rate cannot hold; going up, the min caps it
  // at 0.95.
  const double cutoff = 0.95 * std::min(1.0, static_cast<double>(to) / from);
  constexpr int kHalf = 16;
  // One row of 32 taps per phase, rows laid end to end; 320 phases take 10240 doubles.
  std::vector<double> taps(static_cast<std::size_t>(up) * 2 * kHalf);
  for (long phase = 0; phase < up; ++phase)
    for (int t = 0; t < 2 * kHalf; ++t) {
      // Tap t belongs to input centre - 15 + t, so at phase 0 x runs from 15 down to -16. It never
      // leaves the range -16 to 16, where the Hann window falls to zero at both ends.
      const double x = static_cast<double>(phase) / up + kHalf - 1 - t;  // distance to the tap
      const double sinc = x == 0 ? 1.0 : std::sin(M_PI * cutoff * x) / (M_PI * cutoff * x);
      taps[phase * 2 * kHalf + t] = cutoff * sinc * (0.5 + 0.5 * std::cos(M_PI * x / kHalf));
    }
  // Multiplying before dividing keeps the fraction: 22050 samples give 22050 * 320 / 441 = 16000.
  Samples out(static_cast<std::size_t>(in.size() * up / down));
  for (std::size_t n = 0; n < out.size(); ++n) {
    // Counted in units of 1/up of an input sample, so no rounding error builds up over a long
    // signal. With up 320 and down 441, output 1 is at 441, which is input sample 1 and phase 121.
    const long position = static_cast<long>(n) * down;
    const long centre = position / up;
    const double* filter = &taps[(position % up) * 2 * kHalf];
    double sum = 0;
    for (int t = 0; t < 2 * kHalf; ++t) {
      const long k = centre - kHalf + 1 + t;
      // Inputs before the start or past the end count as silence.
      if (k >= 0 && k < static_cast<long>(in.size())) sum += in[k] * filter[t];
    }
    // The filter can overshoot on loud input; without the clamp the cast to short would wrap a
    // peak to the opposite sign.
    out[n] = static_cast<short>(std::clamp(std::lround(sum), -32768l, 32767l));
  }
  return out;
}

// Asks the shell whether it can find the program; only the exit status is used, and all output is
// discarded.
bool have(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Ten minutes of espeak-ng speech: the text again and again in several voices, speeds and
// pitches, resampled to 16 kHz.
bool espeak_speech(const fs::path& dir, Samples* speech) {
  // Returns false if espeak-ng is missing, a command fails or a take cannot be read. Takes
  // gathered before a failure stay in *speech, and main then replaces the whole vector with the
  // synthetic signal.
  if (!have("espeak-ng")) return false;
  const fs::path text = dir / "text.txt";
  if (FILE* f = std::fopen(text.c_str(), "w")) {
    std::fputs(kText, f);
    std::fclose(f);
  }
  const char* voices[] = {"en-gb", "en-us", "en-gb-scotland", "en-gb-x-rp", "en+f3", "en-us+m5"};
  // Six voices, five speeds (140 to 192) and seven pitches (30 to 84) cycle independently. As 6, 5
  // and 7 share no factor, a combination comes back only after 210 takes.
  for (int take = 0; speech->size() < kTenMinutes; ++take) {
    const fs::path wav = dir / "take.wav";
    char command[512];
    std::snprintf(command, sizeof command, "espeak-ng -v %s -s %d -p %d -f %s -w %s 2>/dev/null",
                  voices[take % 6], 140 + 13 * (take % 5), 30 + 9 * (take % 7), text.c_str(),
                  wav.c_str());
    if (std::system(command) != 0) return false;
    short* samples = nullptr;
    int rate = 0;
    const int n = AdcRead(wav.c_str(), &samples, &rate);
    if (n <= 0) return false;
    // The copy and the resampling finish before the buffer from AdcRead is freed. Each take
    // overwrites take.wav, so its samples have to be read before the next command runs.
    const Samples take_samples = resample(std::vector<short>(samples, samples + n), rate, kRate);
    std::free(samples);
    speech->insert(speech->end(), take_samples.begin(), take_samples.end());
    speech->insert(speech->end(), kRate / 4, 0);  // a pause between takes
  }
  // The last take normally runs past the end; cutting it gives the same length as the synthetic
  // signal.
  speech->resize(kTenMinutes);
  return true;
}

// A speech-like signal: voiced stretches of harmonics under a moving pitch and a syllable
// envelope, hiss, and near silence.
Samples synthetic_speech() {
  // A fixed seed, so that repeated runs of one build compress the same samples.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 1.0);
  Samples s(kTenMinutes);
  double phase = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    // Each part lasts 3000 samples (187.5 ms) and the pattern repeats every 15000: parts 0 to 2
    // are voiced, 3 is hiss and 4 is near silence. Sample 9000, for example, opens the first hiss.
    const int part = static_cast<int>((i / 3000) % 5);
    double v;
    if (part < 3) {
      const double f0 = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
      // The phase is summed step by step because the pitch moves between 80 and 160 Hz; computing
      // it as f0 * t would distort the frequency as f0 changes. It keeps its value through the
      // unvoiced parts.
      phase += 2 * M_PI * f0 / kRate;
      v = 0;
      // Higher harmonics are weaker: the first has weight 1/1.1 = 0.91, the tenth 1/20 = 0.05. The
      // twentieth reaches at most 3200 Hz, well under the 8 kHz limit, so nothing aliases.
      for (int h = 1; h <= 20; ++h) v += std::sin(h * phase) / (h * (1 + 0.1 * h));
      v *= 7000 * (0.55 + 0.45 * std::sin(2 * M_PI * 3.5 * t)) + 30 * noise(rng);
    } else if (part == 3) {
      v = 700 * noise(rng);
    } else {
      v = 8 * noise(rng);
    }
    s[i] = static_cast<short>(std::clamp(std::lround(v), -32768l, 32767l));
  }
  return s;
}

// Input shared by the benchmarks. main fills it before running them, and packed has to be the
// compressed form of speech, because the decode benchmark compares its result with speech.
struct Workload {
  Samples speech;
  std::vector<char> packed;
  std::string source;
};

// Benchmark functions receive only their State, so they reach the shared input through this one
// instance.
Workload& workload() {
  static Workload w;
  return w;
}

std::vector<char> compress(const Samples& s) {
  // Room for the raw size plus one bit per byte and 64 bytes of slack: 20,400,064 bytes for ten
  // minutes. A memory stream cannot grow a buffer that the caller supplies.
  std::vector<char> out(s.size() * 2 + s.size() / 8 + 64);
  FILE* f = fmemopen(out.data(), out.size(), "wb");
  // A 64 KiB stdio buffer means fewer flushes into the memory stream. It has to be set before the
  // first read or write on the stream.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  WriteShortpackedData(s.data(), static_cast<int>(s.size()), f);
  std::fflush(f);
  // The stream position is the compressed length. Shrinking a vector does not move its storage, so
  // the stream still open on it stays valid until fclose.
  out.resize(static_cast<std::size_t>(std::ftell(f)));
  std::fclose(f);
  return out;
}

void BM_ShortpackEncode(benchmark::State& state) {
  const Samples& s = workload().speech;
  // Allocated once outside the loop, so only opening the stream, encoding and closing it are
  // timed. fclose belongs in the timing because it flushes the last buffered bytes.
  std::vector<char> out(s.size() * 2 + s.size() / 8 + 64);
  for (auto _ : state) {
    FILE* f = fmemopen(out.data(), out.size(), "wb");
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    benchmark::DoNotOptimize(WriteShortpackedData(s.data(), static_cast<int>(s.size()), f));
    std::fclose(f);
  }
  // Speed counts raw bytes, two per sample, and not compressed ones. The decoders do the same,
  // which makes all the figures comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size() * 2));
}

void BM_ShortpackDecode(benchmark::State& state) {
  std::vector<char>& packed = workload().packed;
  Samples back(workload().speech.size());
  for (auto _ : state) {
    FILE* f = fmemopen(packed.data(), packed.size(), "rb");
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    benchmark::DoNotOptimize(ReadShortpackedData(back.data(), static_cast<int>(back.size()), f));
    std::fclose(f);
  }
  // Checked once after the loop, outside the timing, so it covers the samples left by the last
  // iteration.
  if (back != workload().speech) state.SkipWithError("decoded samples differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * back.size() * 2));
}

// The stream-to-stream routines through their 512-sample rings, raw samples to compressed
// bytes and back, both in memory.
void BM_ShortpackEncodeStream(benchmark::State& state) {
  Samples& s = workload().speech;
  std::vector<char> out(s.size() * 2 + s.size() / 8 + 64);
  for (auto _ : state) {
    FILE* in = fmemopen(s.data(), s.size() * 2, "rb");
    FILE* f = fmemopen(out.data(), out.size(), "wb");
    benchmark::DoNotOptimize(WriteShortpackReadingFromFile(in, f, 1));
    std::fclose(f);
    std::fclose(in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size() * 2));
}

void BM_ShortpackDecodeStream(benchmark::State& state) {
  std::vector<char>& packed = workload().packed;
  std::vector<char> out(workload().speech.size() * 2 + 64);
  for (auto _ : state) {
    FILE* in = fmemopen(packed.data(), packed.size(), "rb");
    FILE* f = fmemopen(out.data(), out.size(), "wb");
    benchmark::DoNotOptimize(ReadShortpackWritingToFile(in, f, 1));
    std::fclose(f);
    std::fclose(in);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * workload().speech.size() * 2));
}

// libFLAC at level 0, memory to memory: the samples handed over as the API takes them (32-bit
// integers, converted in the loop), the stream collected by the write callback.
std::vector<char>& flac_stream() {
  // main encodes into this once before the benchmarks run; BM_FlacDecode reads it, and the summary
  // takes the ratio from its size.
  static std::vector<char> stream;
  return stream;
}

// libFLAC calls this repeatedly with successive pieces of the stream. Appending is enough because
// flac_encode supplies no seek callback, so the encoder never goes back to rewrite earlier bytes.
FLAC__StreamEncoderWriteStatus collect(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                       size_t bytes, uint32_t, uint32_t, void* out) {
  auto* v = static_cast<std::vector<char>*>(out);
  v->insert(v->end(), buffer, buffer + bytes);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

bool flac_encode(const Samples& s, std::vector<char>* out) {
  // Clearing keeps the capacity, so the space reserved by BM_FlacEncode serves every iteration.
  out->clear();
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(e, 1);
  FLAC__stream_encoder_set_bits_per_sample(e, 16);
  FLAC__stream_encoder_set_sample_rate(e, kRate);
  FLAC__stream_encoder_set_compression_level(e, 0);
  // With verification on, the encoder would also decode its own output, and that time would count
  // as encoding.
  FLAC__stream_encoder_set_verify(e, false);
  bool ok = FLAC__stream_encoder_init_stream(e, collect, nullptr, nullptr, nullptr, out) ==
            FLAC__STREAM_ENCODER_INIT_STATUS_OK;
  FLAC__int32 block[4096];
  for (std::size_t i = 0; ok && i < s.size(); i += 4096) {
    // The last block may be short: 9,600,000 samples make 2343 full blocks and one of 3072.
    const std::size_t n = std::min<std::size_t>(4096, s.size() - i);
    for (std::size_t k = 0; k < n; ++k) block[k] = s[i + k];
    ok = FLAC__stream_encoder_process_interleaved(e, block, static_cast<uint32_t>(n));
  }
  // finish stands before && ok so that it runs even after a failed block. On success it also
  // writes out the samples still held in the encoder, so the stream is complete only after it.
  ok = FLAC__stream_encoder_finish(e) && ok;
  FLAC__stream_encoder_delete(e);
  return ok;
}

// State shared by the two decoder callbacks: feed advances at through the compressed bytes, take
// advances out through the samples. Neither buffer is owned, and out needs room for every decoded
// sample, since take does not check a limit.
struct FlacSource {
  const std::vector<char>* bytes;
  std::size_t at = 0;
  short* out;
};

FLAC__StreamDecoderReadStatus feed(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                   void* data) {
  auto* src = static_cast<FlacSource*>(data);
  // On entry *bytes is the room in buffer, on return the count delivered. At the end of the stream
  // the minimum is 0, which is reported as end of stream.
  const std::size_t n = std::min(*bytes, src->bytes->size() - src->at);
  std::memcpy(buffer, src->bytes->data() + src->at, n);
  src->at += n;
  *bytes = n;
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus take(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                    const FLAC__int32* const channels[], void* data) {
  auto* src = static_cast<FlacSource*>(data);
  // Only channel 0 is read, as flac_encode writes mono. Its samples are 16 bits wide, so the
  // narrowing cast loses nothing.
  for (uint32_t k = 0; k < frame->header.blocksize; ++k)
    *src->out++ = static_cast<short>(channels[0][k]);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC requires an error callback. Errors are dropped here, and damage to the output shows up
// in BM_FlacDecode's comparison with the original samples.
void ignore_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

bool flac_decode(const std::vector<char>& stream, short* out) {
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  FlacSource src{&stream, 0, out};
  bool ok =
      FLAC__stream_decoder_init_stream(d, feed, nullptr, nullptr, nullptr, nullptr, take, nullptr,
                                       ignore_error, &src) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
  // Decoding is skipped if initialisation failed, while finish and delete run either way to
  // release the decoder.
  ok = ok && FLAC__stream_decoder_process_until_end_of_stream(d);
  FLAC__stream_decoder_finish(d);
  FLAC__stream_decoder_delete(d);
  return ok;
}

void BM_FlacEncode(benchmark::State& state) {
  const Samples& s = workload().speech;
  std::vector<char> out;
  // Reserving the raw size up front keeps vector growth out of the timing as long as the stream is
  // no larger than the samples.
  out.reserve(s.size() * 2);
  for (auto _ : state)
    if (!flac_encode(s, &out)) state.SkipWithError("libFLAC encoder failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size() * 2));
}

void BM_FlacDecode(benchmark::State& state) {
  Samples back(workload().speech.size());
  for (auto _ : state)
    if (!flac_decode(flac_stream(), back.data())) state.SkipWithError("libFLAC decoder failed");
  if (back != workload().speech) state.SkipWithError("libFLAC decoded samples differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * back.size() * 2));
}

// Keeps the bytes-per-second figure of every benchmark run for the summary.
class Capture : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bytes_per_second;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Three repetitions yield several aggregates, such as mean and median, and only the median
      // is kept. The key is the bare registered name, without suffixes such as the repetition
      // count, so main can look up "shortpack/encode" directly.
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bytes_per_second[r.run_name.function_name] = it->second;
    }
    // The base class still prints the usual console table.
    ConsoleReporter::ReportRuns(runs);
  }
};

// Median seconds of three runs of a shell command.
double median_seconds(const std::string& command) {
  std::vector<double> t;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

std::string cpu_model() {
  std::string model = "unknown";
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "model name", 10) == 0) {
        // The value follows a colon and one space, hence the + 2. Linux repeats the line for each
        // processor, so the first match is enough.
        const char* colon = std::strchr(line, ':');
        model = colon ? colon + 2 : line;
        model.erase(model.find_last_not_of("\n") + 1);
        break;
      }
    std::fclose(f);
  }
  return model;
}

std::uint64_t fnv1a(const std::vector<char>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  // Without the cast, a byte above 127 would be sign-extended where char is signed, flipping the
  // upper bits of h and making the checksum depend on the platform.
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

}  // namespace

struct Named {
  const char* name;
  void (*fn)(benchmark::State&);
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/sampzip_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;

  Workload& w = workload();
  if (espeak_speech(dir, &w.speech)) {
    w.source = "espeak-ng speech, resampled to 16 kHz";
  } else {
    w.speech = synthetic_speech();
    w.source = "speech-like synthetic signal (espeak-ng not installed)";
  }
  w.packed = compress(w.speech);
  const double raw_mb = w.speech.size() * 2 / 1e6;
  std::printf("workload: %zu samples (%.0f s at 16 kHz, %.1f MB raw), %s\n", w.speech.size(),
              w.speech.size() / double(kRate), raw_mb, w.source.c_str());
  std::printf("shortpack: %zu bytes, ratio %.3f:1, stream checksum %016llx\n", w.packed.size(),
              w.speech.size() * 2.0 / w.packed.size(),
              static_cast<unsigned long long>(fnv1a(w.packed)));

  speechkit::Kernel kernel;
  std::string problem;
  if (!speechkit::ChooseKernel(&kernel, &problem)) {
    std::fprintf(stderr, "sampzip_bench: %s\n", problem.c_str());
    return 1;
  }
  std::printf("CPU: %s; shortpack kernel: %s\n", cpu_model().c_str(),
              speechkit::KernelName(kernel));
  // Must come before the benchmarks run, since libflac0/decode needs a finished stream.
  if (!flac_encode(w.speech, &flac_stream())) std::printf("libFLAC: encoder failed\n");
  // Registered here and not through the BENCHMARK macro, each with three repetitions. The names
  // are also the keys that mbps looks up below, so the two must match.
  for (const Named& b :
       {Named{"shortpack/encode", BM_ShortpackEncode},
        Named{"shortpack/decode", BM_ShortpackDecode},
        Named{"shortpack/encode_stream", BM_ShortpackEncodeStream},
        Named{"shortpack/decode_stream", BM_ShortpackDecodeStream},
        Named{"libflac0/encode", BM_FlacEncode}, Named{"libflac0/decode", BM_FlacDecode}})
    benchmark::RegisterBenchmark(b.name, b.fn)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  Capture capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  // Looking up a missing name inserts 0, so a benchmark left out by --benchmark_filter shows a
  // speed of 0.
  auto mbps = [&](const char* name) { return capture.bytes_per_second[name] / 1e6; };
  const double encode = mbps("shortpack/encode"), decode = mbps("shortpack/decode");
  const double flac_encode_mbps = mbps("libflac0/encode"),
               flac_decode_mbps = mbps("libflac0/decode");

  std::printf("\nin process, memory to memory (medians of three runs)\n");
  std::printf("%-24s %8s %14s %14s\n", "", "ratio", "encode MB/s", "decode MB/s");
  std::printf("%-24s %7.3f:1 %14.0f %14.0f\n", "shortpack (memory)",
              w.speech.size() * 2.0 / w.packed.size(), encode, decode);
  std::printf("%-24s %8s %14.0f %14.0f\n", "shortpack (streams)", "",
              mbps("shortpack/encode_stream"), mbps("shortpack/decode_stream"));
  std::printf("%-24s %7.3f:1 %14.0f %14.0f\n", "libFLAC level 0",
              w.speech.size() * 2.0 / flac_stream().size(), flac_encode_mbps, flac_decode_mbps);
  std::printf("%-24s %8s %13.2fx %13.2fx   (targets: encode >= 3x, decode >= 5x)\n",
              "  shortpack / libFLAC", "", encode / flac_encode_mbps, decode / flac_decode_mbps);

  const fs::path raw = dir / "speech.raw";
  if (FILE* f = std::fopen(raw.c_str(), "wb")) {
    // Samples only, with no header and in the host's byte order. The flac commands below therefore
    // have to state the format, and they declare it little-endian.
    std::fwrite(w.speech.data(), 2, w.speech.size(), f);
    std::fclose(f);
  }
  // The driver beside this program in the bench build.
  const fs::path driver = fs::canonical("/proc/self/exe").parent_path() / "shortpack_file";
  const fs::path packed = dir / "speech.spk", unpacked = dir / "speech.back";
  // Compression has to run first, because the decompression command reads the file it leaves
  // behind.
  const double se = median_seconds(driver.string() + " -c " + raw.string() + " " + packed.string());
  const double sd =
      median_seconds(driver.string() + " -d " + packed.string() + " " + unpacked.string());
  std::printf("\nwhole processes, file to file (medians of three runs)\n");
  if (se <= 0 || sd <= 0) {
    std::printf("shortpack_file: failed to run\n");
    fs::remove_all(dir);
    return 1;
  }
  std::printf("%-24s %7.3f:1 %14.0f %14.0f\n", "shortpack_file",
              w.speech.size() * 2.0 / fs::file_size(packed), raw_mb / se, raw_mb / sd);
  if (!have("flac")) {
    std::printf("flac: peer not installed\n");
  } else {
    // Both levels reuse the same file names, and -f lets flac overwrite them between runs. If one
    // level fails, the other is still tried.
    for (const char* level : {"-0", "-8"}) {
      const fs::path flac = dir / "speech.flac", back = dir / "back.raw";
      const std::string enc = std::string("flac ") + level +
                              " -s -f --force-raw-format --endian=little --sign=signed "
                              "--channels=1 --bps=16 --sample-rate=16000 -o " +
                              flac.string() + " " + raw.string();
      const std::string dec = "flac -d -s -f --force-raw-format --endian=little --sign=signed -o " +
                              back.string() + " " + flac.string();
      // The declarators are evaluated left to right, so the encoded file exists before decoding
      // starts.
      const double te = median_seconds(enc), td = median_seconds(dec);
      if (te <= 0 || td <= 0) {
        std::printf("flac %s: failed to run\n", level);
        continue;
      }
      const double ratio = w.speech.size() * 2.0 / fs::file_size(flac);
      std::printf("%-24s %7.3f:1 %14.0f %14.0f\n", ("flac " + std::string(level)).c_str(), ratio,
                  raw_mb / te, raw_mb / td);
      // Times are divided as flac over shortpack, so a figure above 1 means shortpack is faster:
      // 0.30 s against 0.10 s prints 3.00x.
      std::printf("%-24s %8s %13.2fx %13.2fx%s\n",
                  ("  shortpack / flac " + std::string(level)).c_str(), "", te / se, td / sd,
                  std::string(level) == "-0" ? "   (targets: encode >= 3x, decode >= 5x)" : "");
    }
  }
  fs::remove_all(dir);
  return 0;
}
