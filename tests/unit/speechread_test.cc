/*
 * Drives the two C readers, WavRead for SPHERE files and AdcRead for other sound files and
 * headerless samples, over files built in a temporary folder. The helpers compose a SPHERE header
 * and its data in memory or have libsndfile write a file. Nearly every read goes through
 * read_with, which also checks that a failed call leaves the caller's variables alone. Later tests
 * feed the readers from a pipe on standard input, and fail each of their allocations in turn.
 * Error texts arrive through the global ErrorString.
 */
#include "speechread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "errorstr.h"
#include "sampzip.h"
#include "temp_folder.h"

#define ALLOC_FAILURE_MALLOC
#define ALLOC_FAILURE_FREE
#define ALLOC_FAILURE_NEW
#include "alloc_failure.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using Samples = std::vector<short>;

class Speechread : public TempFolderTest {
 protected:
  // A sound file written by libsndfile.
  std::string sound(const std::string& name, int format, int rate, int channels,
                    const std::vector<double>& frames) {
    const std::string path = (dir_ / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    // The count is in items over all channels, not in frames: four values with two channels make
    // two stereo frames.
    sf_write_double(sf, frames.data(), static_cast<sf_count_t>(frames.size()));
    sf_close(sf);
    return path;
  }
};

// A SPHERE file: 1024-byte header holding the given field lines, then the data.
Bytes sphere(const std::string& fields, const Bytes& data) {
  Bytes h = "NIST_1A\n   1024\n" + fields + "end_head\n";
  // Space padding makes the data start at byte 1024, the size stated on the second line. The fixed
  // lines take 25 bytes, so fields may take up to 999 before the resize would cut the header.
  h.resize(1024, ' ');
  return h + data;
}

Bytes pcm_bytes(const Samples& s, bool little_endian) {
  Bytes b;
  for (short v : s) {
    // Going through unsigned keeps the shift free of sign bits: -2 becomes 0xfffe, stored as fe ff
    // in little-endian order and ff fe in big-endian.
    const auto u = static_cast<unsigned short>(v);
    const char lo = static_cast<char>(u & 0xff), hi = static_cast<char>(u >> 8);
    b += little_endian ? Bytes{lo, hi} : Bytes{hi, lo};
  }
  return b;
}

Bytes shortpacked(const Samples& s) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  WriteShortpackedData(s.data(), static_cast<int>(s.size()), f);
  // The stream must be closed before data and size are used, because open_memstream brings them up
  // to date only on a flush or close. The buffer then belongs to the caller, who frees it.
  std::fclose(f);
  Bytes b(data, size);
  std::free(data);
  return b;
}

// The two sines together stay within 15000 of zero, so the cast to short never overflows.
Samples wave(int count) {
  Samples s(count);
  for (int i = 0; i < count; ++i)
    s[i] = static_cast<short>(12000 * std::sin(i * 0.05) + 3000 * std::sin(i * 0.71));
  return s;
}

// One reader call as a value: the returned count or error code, a copy of the samples, and the
// rate, which stays at -7 when the reader stored none.
struct Read {
  int result;
  Samples samples;
  int rate;
};

// Calls a reader and takes over its malloc'ed buffer. A result of zero or more must come with a
// buffer, even for no samples. A negative one must leave both the pointer and the rate as they
// were.
Read read_with(int (*reader)(const char*, short**, int*), const std::string& name) {
  short* samples = nullptr;
  int rate = -7;
  ErrorString = nullptr;
  // The elements of a braced list are evaluated from left to right, so the reader has already
  // stored the rate when the last element copies it. Parentheses would not promise that order.
  Read r{reader(name.c_str(), &samples, &rate), {}, rate};
  if (r.result >= 0) {
    EXPECT_NE(samples, nullptr);
    r.samples.assign(samples, samples + r.result);
    std::free(samples);
  } else {
    EXPECT_EQ(samples, nullptr) << "buffer handed out on failure";
    EXPECT_EQ(rate, -7) << "rate stored on failure";
  }
  return r;
}

const char kHeaderBase[] = "sample_rate -i 8000\nchannel_count -i 1\n";

TEST_F(Speechread, SphereCodingsAreDecoded) {
  const Samples s = {1, -2, 300, 32767, -32768, 0, -1};
  const Samples speech = wave(3000);
  struct Case {
    const char* name;
    Bytes file;
    Samples expected;
  };
  const std::string count = "sample_count -i " + std::to_string(s.size()) + "\n";
  const std::string speech_count = "sample_count -i 3000\n";
  // The mu-law bytes need an explicit length because one of them is zero. Both codes for zero, ff
  // and 7f, decode to 0, while 00 and 80 give the extremes -32124 and 32124. The silent shortpack
  // case packs 510 samples into 68 bytes, 7.5 samples a byte, so a check of the count against the
  // file's length has to allow that density.
  const Case cases[] = {
      {"16-bit little-endian",
       sphere(kHeaderBase + count + "sample_n_bytes -i 2\nsample_byte_format -s2 01\n",
              pcm_bytes(s, true)),
       s},
      {"16-bit big-endian, coding named",
       sphere(kHeaderBase + count +
                  "sample_n_bytes -i 2\nsample_byte_format -s2 10\nsample_coding -s3 pcm\n",
              pcm_bytes(s, false)),
       s},
      {"shortpack",
       sphere(kHeaderBase + speech_count +
                  "sample_n_bytes -i 2\nsample_byte_format -s2 10\n"
                  "sample_coding -s27 pcm,embedded-shortpack-v2.0\n",
              shortpacked(speech)),
       speech},
      {"mu-law",
       sphere(kHeaderBase + std::string("sample_count -i 5\nsample_n_bytes -i 1\n") +
                  "sample_coding -s4 ulaw\n",
              Bytes("\xff\x7f\x00\x80\xf0", 5)),
       {0, 0, -32124, 32124, 120}},
      // The densest stream there is: chunks of 255 samples of width 0 in 34 bytes each.
      {"shortpack silence",
       sphere(kHeaderBase + std::string("sample_count -i 510\nsample_coding -s9 shortpack\n"),
              shortpacked(Samples(510, 0))),
       Samples(510, 0)},
      {"no samples",
       sphere(kHeaderBase + std::string("sample_count -i 0\nsample_byte_format -s2 01\n"), ""),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read_with(WavRead, write("in.sph", c.file));
    // The count is asserted first, and the error text is printed with it if the reader failed.
    ASSERT_EQ(r.result, static_cast<int>(c.expected.size())) << (ErrorString ? ErrorString : "");
    EXPECT_EQ(r.samples, c.expected);
    EXPECT_EQ(r.rate, 8000);
  }
}

TEST_F(Speechread, SphereFilesOutsideTheReadFormsAreRefused) {
  const Samples s = wave(40);
  const Bytes le = pcm_bytes(s, true);
  const std::string pcm = "sample_count -i 40\nsample_n_bytes -i 2\nsample_byte_format -s2 01\n";
  const std::string packed_fields =
      std::string(kHeaderBase) + "sample_count -i 40\nsample_coding -s9 shortpack\n";
  // The header promises 40 samples. One variant carries a further packed sample after them and the
  // other lacks its last byte, so the packed stream has to end exactly where the data ends.
  Bytes packed_extra = shortpacked(s) + shortpacked({1});
  Bytes packed_cut = shortpacked(s);
  packed_cut.pop_back();
  struct Case {
    const char* name;
    Bytes file;
    const char* error;
  };
  // Each file differs from a readable one in the point named. The 8-bit case states 80 samples so
  // that its count agrees with the 80 data bytes and the sample width alone is at fault. The short
  // and long cases hold 79 and 82 bytes where 80 are due. A count of 2000000000 needs 4000000000
  // bytes at two each, more than a 32-bit int can hold, and must still end in the length message.
  const Case cases[] = {
      {"two channels", sphere("sample_rate -i 8000\nchannel_count -i 2\n" + pcm, le),
       "only one-channel SPHERE files are read"},
      {"a-law", sphere(kHeaderBase + pcm + "sample_coding -s4 alaw\n", le),
       "unsupported sample_coding in SPHERE file"},
      {"8-bit linear",
       sphere(kHeaderBase + std::string("sample_count -i 80\nsample_n_bytes -i 1\n"), le),
       "unsupported sample_n_bytes in SPHERE file"},
      {"no byte order", sphere(kHeaderBase + std::string("sample_count -i 40\n"), le),
       "unsupported sample_byte_format in SPHERE file"},
      {"no rate", sphere("channel_count -i 1\n" + pcm, le), "SPHERE header has no sample_rate"},
      {"rate not a number", sphere("sample_rate -i 8-000\n" + pcm, le),
       "bad sample_rate in SPHERE header"},
      {"no count", sphere(kHeaderBase + std::string("sample_byte_format -s2 01\n"), le),
       "SPHERE header has no sample_count"},
      {"data short", sphere(kHeaderBase + pcm, le.substr(0, 79)),
       "SPHERE header does not match the file's length"},
      {"data long", sphere(kHeaderBase + pcm, le + "xy"),
       "SPHERE header does not match the file's length"},
      {"shortpack data cut", sphere(packed_fields, packed_cut),
       "SPHERE header does not match the file's length"},
      {"shortpack data long", sphere(packed_fields, packed_extra),
       "SPHERE header does not match the file's length"},
      {"16-bit count far past the data",
       sphere(kHeaderBase + std::string("sample_count -i 2000000000\nsample_byte_format -s2 01\n"),
              le),
       "SPHERE header does not match the file's length"},
      {"count far past the data",
       sphere(
           kHeaderBase + std::string("sample_count -i 2000000000\nsample_coding -s9 shortpack\n"),
           "\x01\x00\x00\x00"),
       "SPHERE header does not match the file's length"},
      {"bad header", "NIST_1A\n   1024\nalpha -f 1\n", "Can't read entire header into memory"},
      {"bad field line", sphere("9 -i 1\n", ""), "Bad character at beginning of line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read_with(WavRead, write("in.sph", c.file));
    EXPECT_EQ(r.result, -1);
    EXPECT_STREQ(ErrorString, c.error);
  }
  EXPECT_EQ(read_with(WavRead, (dir_ / "missing.sph").string()).result, -1);
  EXPECT_STREQ(ErrorString, std::strerror(ENOENT));
}

TEST_F(Speechread, SoundFilesAreReadAsSixteenBitMono) {
  const std::vector<double> frames = {0.0, 0.25, -0.5, 0.999, -1.0};
  const Samples expected = {0, 8192, -16384, 32735, -32768};
  struct Case {
    const char* name;
    std::string file;
    int rate;
  };
  const Case cases[] = {
      {"WAV 16-bit", sound("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, frames), 8000},
      {"FLAC", sound("a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, frames), 44100},
      {"AIFF 24-bit", sound("a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 22050, 1, frames), 22050},
      {"WAV float", sound("f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, frames), 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read_with(AdcRead, c.file);
    // Stops the test on a wrong count, so the loop below can't index past the samples.
    ASSERT_EQ(r.result, 5) << (ErrorString ? ErrorString : "");
    EXPECT_EQ(r.rate, c.rate);
    // The expected values are the frames times 32768, as 0.25 * 32768 = 8192. One step of slack
    // allows for rounding on the way through each format, so -32767 also passes for -1.0.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(r.samples[i], expected[i], 1) << i;
  }
}

TEST_F(Speechread, UnrecognisedFilesAreHeaderlessSamples) {
  // Seven bytes make three little-endian samples, and the odd last byte is dropped: 01 02 is
  // 0x0201, ff ff is -1 and 00 80 is -32768. With no header to state a rate, 16000 is reported.
  const Read r = read_with(AdcRead, write("x.raw", Bytes("\x01\x02\xff\xff\x00\x80\x7f", 7)));
  EXPECT_EQ(r.result, 3);
  EXPECT_EQ(r.samples, (Samples{0x0201, -1, -32768}));
  EXPECT_EQ(r.rate, 16000);
  // Samples that happen to begin like an MPEG audio frame (-1, then -32) are still samples.
  Samples silence(4000, 0);
  // In little-endian order these two samples are the bytes ff ff e0 ff, whose first eleven bits
  // are all set, as in the sync pattern of an MPEG frame.
  silence[0] = -1, silence[1] = -32;
  const Read mpeg_like = read_with(AdcRead, write("y.raw", pcm_bytes(silence, true)));
  EXPECT_EQ(mpeg_like.result, 4000) << (ErrorString ? ErrorString : "");
  EXPECT_EQ(mpeg_like.samples, silence);
  EXPECT_EQ(mpeg_like.rate, 16000);
  // An empty file is a successful read of no samples, not an error.
  const Read empty = read_with(AdcRead, write("empty.raw", ""));
  EXPECT_EQ(empty.result, 0);
  EXPECT_EQ(empty.rate, 16000);
}

// An MP3 file without a tag begins with a bare frame header too; it is still an MP3 file.
TEST_F(Speechread, UntaggedMp3IsStillRead) {
  std::vector<double> tone(8000);
  for (int i = 0; i < 8000; ++i) tone[i] = 0.3 * std::sin(i * 0.1);
  const std::string mp3 = sound("t.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 16000, 1, tone);
  const Read r = read_with(AdcRead, mp3);
  // MP3 codes fixed-size frames and adds codec delay, so the count need not be the 8000 samples
  // written. The test asks only that most of them come back.
  EXPECT_GT(r.result, 7000) << (ErrorString ? ErrorString : "");
  EXPECT_EQ(r.rate, 16000);
}

TEST_F(Speechread, SoundFilesOutsideTheReadFormsAreRefused) {
  const std::string stereo =
      sound("s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, {0.1, 0.2, 0.3, 0.4});
  EXPECT_EQ(read_with(AdcRead, stereo).result, -1);
  EXPECT_STREQ(ErrorString, "only one-channel sound files are read");

  // A file that claims to be WAV but is broken is refused, not read as raw samples.
  Bytes broken = Bytes("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00", 20) + Bytes(4, '\xff');
  EXPECT_EQ(read_with(AdcRead, write("broken.wav", broken)).result, -1);
  EXPECT_NE(ErrorString, nullptr);

  // A WAV file cut short gives the samples it holds.
  const std::string whole =
      sound("cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, std::vector<double>(100, 0.5));
  Bytes cut(static_cast<size_t>(fs::file_size(whole)), '\0');
  FILE* f = std::fopen(whole.c_str(), "rb");
  ASSERT_EQ(std::fread(cut.data(), 1, cut.size(), f), cut.size());
  std::fclose(f);
  // Removing 40 bytes takes 20 samples of two bytes off the end, leaving 80, while the header
  // still speaks of 100.
  cut.resize(cut.size() - 40);
  const Read r = read_with(AdcRead, write("cut.wav", cut));
  EXPECT_EQ(r.result, 80) << (ErrorString ? ErrorString : "");

  EXPECT_EQ(read_with(AdcRead, (dir_ / "missing.wav").string()).result, -1);
  EXPECT_STREQ(ErrorString, std::strerror(ENOENT));
}

// Runs check in a child whose standard input is a pipe fed with bytes; the child's exit status
// says whether check held.
void with_stdin_pipe(const Bytes& bytes, const std::function<bool()>& check) {
  // The check runs in a child because it replaces standard input, which the test process must
  // keep. A GoogleTest failure recorded in the child would be lost with it, so check returns a
  // bool and the exit status carries the answer.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    // A second process does the writing, so that when the pipe is full the writer waits while the
    // reader goes on emptying it. In a single process the write could block for good.
    const pid_t writer = fork();
    if (writer == 0) {
      // With its own copy of the read end closed, the writer gets an error instead of blocking
      // once the reading process is gone.
      close(fds[0]);
      size_t done = 0;
      while (done < bytes.size()) {
        // A write to a pipe may take fewer bytes than asked, so the loop goes on from where the
        // last one stopped.
        const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<size_t>(n);
      }
      _exit(0);
    }
    // The reader sees end of file only when every write end is closed, its own copy included. Left
    // open, it would keep a read to the end waiting forever.
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    const bool ok = check();
    waitpid(writer, nullptr, 0);
    // Leaves without running exit handlers or flushing stdio buffers inherited from the test
    // process, which would print their contents twice.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Speechread, DashReadsTheStdinStream) {
  const Samples s = wave(20000);  // more than a pipe holds at once
  const Bytes sph =
      sphere(std::string(kHeaderBase) + "sample_count -i 20000\nsample_byte_format -s2 10\n",
             pcm_bytes(s, false));
  with_stdin_pipe(sph, [&] {
    const Read r = read_with(WavRead, "-");
    return r.result == 20000 && r.samples == s && r.rate == 8000;
  });
  const std::string wav = sound("p.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 11025, 1, {0.5, -0.5});
  FILE* f = std::fopen(wav.c_str(), "rb");
  Bytes wav_bytes(static_cast<size_t>(fs::file_size(wav)), '\0');
  ASSERT_EQ(std::fread(wav_bytes.data(), 1, wav_bytes.size(), f), wav_bytes.size());
  std::fclose(f);
  with_stdin_pipe(wav_bytes, [&] {
    const Read r = read_with(AdcRead, "-");
    return r.result == 2 && r.rate == 11025 && r.samples == Samples({16384, -16384});
  });
  // Bytes without a known header must also be recognised on a pipe, where a reader can't seek back
  // after looking at the beginning.
  const Bytes raw = pcm_bytes(s, true);
  with_stdin_pipe(raw, [&] {
    const Read r = read_with(AdcRead, "-");
    return r.result == 20000 && r.rate == 16000 && r.samples == s;
  });
}

// Every allocation the readers make, in their containers or for the samples, can fail: each
// failure is the reader's own (-1, the system's text for ENOMEM, nothing handed out, nothing
// left allocated), never an exception thrown into a C caller.
TEST_F(Speechread, EveryFailedAllocationIsTheReadersFailure) {
  const Samples s = wave(3000);
  struct Case {
    const char* name;
    int (*reader)(const char*, short**, int*);
    std::string path;
  };
  const Case cases[] = {
      {"SPHERE", WavRead,
       write("in.sph",
             sphere(std::string(kHeaderBase) + "sample_count -i 3000\nsample_byte_format -s2 01\n",
                    pcm_bytes(s, true)))},
      {"WAV", AdcRead, sound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, {0.5, -0.5})},
      {"float WAV", AdcRead, sound("f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, {0.25})},
      {"headerless", AdcRead, write("in.raw", pcm_bytes(s, true))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    // Fails the first allocation, then the second, and so on, until a run gets through with no
    // failure reached. That success ends the loop, so the number of allocations need not be known
    // here.
    for (int n = 1;; ++n) {
      short* samples = nullptr;
      int rate = -7;
      int result = 0;
      long live = 0;
      bool threw = false;
      {
        // The guard covers just the reader call and the reading of the live count. The assertions
        // stay outside its block because GoogleTest allocates too.
        FailNthAllocation guard(n, ENOMEM);
        // An exception is caught here and only noted, so that it can be reported with the number
        // of the allocation that caused it.
        try {
          result = c.reader(c.path.c_str(), &samples, &rate);
        } catch (...) {
          threw = true;
        }
        live = alloc_failure::live;
      }
      ASSERT_FALSE(threw) << "allocation " << n << " threw through the C function";
      // The run that succeeds owns its samples, so they are freed here, and the failure checks
      // below don't apply to it.
      if (result >= 0) {
        std::free(samples);
        break;
      }
      ++failures;
      EXPECT_EQ(result, -1) << n;
      // The SPHERE header reader names its own allocations ("Malloc for header failed").
      ASSERT_NE(ErrorString, nullptr) << n;
      if (std::strncmp(ErrorString, "Malloc for ", 11) != 0) {
        EXPECT_STREQ(ErrorString, std::strerror(ENOMEM)) << n;
      }
      EXPECT_EQ(samples, nullptr) << n;
      EXPECT_EQ(rate, -7) << n;
      EXPECT_EQ(live, 0) << "allocation " << n << " left blocks behind";
    }
    // Shows that the injected failures really reached the reader; without it, a guard that did
    // nothing would pass.
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
