/*
 * Checks which reader an input reaches, and the samples, rate and error text that come back.
 * Inputs are small files written into a test folder, or bytes put on the standard input of a
 * forked child. Most tests go through load, which clears the global ErrorString, calls WaveLoad
 * and turns its buffer into a vector, so cases compare plain values. ErrorString keeps the text of
 * the latest failure, so a check on it has to come before the next load.
 */
#include "waveload.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "errorstr.h"
#include "temp_folder.h"

namespace {

using Bytes = std::string;
using Samples = std::vector<short>;

class Waveload : public TempFolderTest {};

// Big-endian SPHERE samples 1, 2, 3 at 8000 Hz.
const Bytes kSphere = [] {
  Bytes h =
      "NIST_1A\n   1024\nsample_rate -i 8000\nsample_count -i 3\nsample_byte_format -s2 10\n"
      "end_head\n";
  // Padding brings the header to the 1024 bytes stated on its second line, so the samples start at
  // offset 1024.
  h.resize(1024, ' ');
  // The length 6 is needed because the data begins with a zero byte, where a C-string constructor
  // would stop.
  return h + Bytes("\x00\x01\x00\x02\x00\x03", 6);
}();

// The same seven-plus bytes read as headerless little-endian samples.
Samples as_raw(const Bytes& b) {
  Samples s;
  // An odd last byte is dropped: "abcdefg" gives three samples, the first 0x6261. Writing i + 1 <
  // size keeps an empty input from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    s.push_back(static_cast<short>(static_cast<unsigned char>(b[i]) |
                                   (static_cast<unsigned char>(b[i + 1]) << 8)));
  return s;
}

struct Load {
  int result;
  Samples samples;
  float rate;
};

Load load(const std::string& name) {
  short* samples = nullptr;
  float rate = -1.0f;
  ErrorString = nullptr;
  // Braced initializers run left to right, so WaveLoad has already stored the rate when the third
  // member copies it.
  Load r{WaveLoad(name.c_str(), &samples, &rate), {}, rate};
  if (r.result >= 0) {
    // A result of zero or more is the sample count. The buffer belongs to the caller and must be
    // copied before it is freed.
    r.samples.assign(samples, samples + r.result);
    std::free(samples);
  } else {
    EXPECT_EQ(samples, nullptr);
  }
  return r;
}

TEST_F(Waveload, TheFirstSevenBytesChooseTheReader) {
  Bytes other_label = kSphere;
  other_label[6] = 'B';
  Bytes lower = kSphere;
  // Lowering "NIST" leaves all 1030 bytes in place, so the header text itself is expected back as
  // part of 515 raw samples.
  for (int i = 0; i < 4; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  // Byte 7 is the first one after the seven-byte label, so changing it does not alter which reader
  // is chosen.
  Bytes no_newline = kSphere;
  no_newline[7] = ' ';  // the SPHERE reader sees it and refuses
  struct Case {
    const char* name;
    Bytes file;
    int result;
    Samples samples;
    float rate;
    const char* error;
  };
  const Case cases[] = {
      {"SPHERE", kSphere, 3, {1, 2, 3}, 8000.0f, nullptr},
      // libsndfile knows SPHERE files by their first four bytes and refuses this one itself.
      {"NIST_1B", other_label, -1, {}, 0, "Error in NIST file, bad header."},
      {"lower case label", lower, static_cast<int>(as_raw(lower).size()), as_raw(lower), 16000.0f,
       nullptr},
      {"label without newline", no_newline, -1, {}, 0, "Bad header label line"},
      {"seven bytes", "abcdefg", 3, as_raw("abcdefg"), 16000.0f, nullptr},
      {"six bytes", "abcdef", -1, {}, 0, "fread failed"},
      {"empty", "", -1, {}, 0, "fread failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Load r = load(write("in", c.file));
    EXPECT_EQ(r.result, c.result);
    if (c.result >= 0) {
      EXPECT_EQ(r.samples, c.samples);
      EXPECT_EQ(r.rate, c.rate);
    } else {
      EXPECT_STREQ(ErrorString, c.error);
    }
  }
  EXPECT_EQ(load((dir_ / "missing").string()).result, -1);
  // load reset ErrorString to null, so this text comes from the missing file and not from the last
  // table row.
  EXPECT_STREQ(ErrorString, std::strerror(ENOENT));
}

TEST_F(Waveload, SoundFilesGoToTheSoundReader) {
  const std::string path = (dir_ / "a.wav").string();
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr);
  const short frames[] = {1, 2, 3, 4};
  // The count is in frames, not samples: two frames of two channels use all four shorts.
  sf_writef_short(sf, frames, 2);
  sf_close(sf);
  // A failing sound reader gives -1 whatever it returned.
  EXPECT_EQ(load(path).result, -1);
  EXPECT_STREQ(ErrorString, "only one-channel sound files are read");
}

// Runs check in a child whose standard input is bytes, through a pipe or a plain file.
void with_stdin(const Bytes& bytes, bool through_pipe, const std::function<bool()>& check) {
  // The child replaces its own standard input and leaves the parent's alone. A gtest failure
  // recorded there would not reach the parent, so check returns a bool that travels as the exit
  // status.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (through_pipe) {
      int fds[2];
      if (pipe(fds) != 0) _exit(2);
      // Small inputs fit the pipe at once; the reader then sees its end.
      if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        _exit(2);
      // The reader sees end of input once no write end is open, so this copy must be closed before
      // check runs.
      close(fds[1]);
      dup2(fds[0], 0);
      close(fds[0]);
    } else {
      FILE* f = std::tmpfile();
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fflush(f);
      // The duplicated descriptor shares this file offset, which stands at the end after the
      // write; without the seek the reader would find no data.
      lseek(fileno(f), 0, SEEK_SET);
      dup2(fileno(f), 0);
    }
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal fails here too, as does exit status 2 from a failed pipe set-up.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (through_pipe ? "pipe" : "file");
}

TEST_F(Waveload, DashPeeksAtStandardInput) {
  // A pipe cannot be rewound and a file can, so both are tried. Getting the first samples back
  // shows that the bytes read to choose a reader are not lost.
  for (bool pipe : {true, false}) {
    with_stdin(kSphere, pipe, [] {
      const Load r = load("-");
      return r.result == 3 && r.samples == Samples({1, 2, 3}) && r.rate == 8000.0f;
    });
    const Bytes raw("\x10\x00\x20\x00\x30\x00\x40\x00", 8);
    with_stdin(raw, pipe, [&] {
      const Load r = load("-");
      return r.result == 4 && r.samples == Samples({16, 32, 48, 64}) && r.rate == 16000.0f;
    });
    with_stdin("NIST", pipe, [] {
      const Load r = load("-");
      return r.result == -1 && std::strcmp(ErrorString, "fread failed") == 0;
    });
  }
}

}  // namespace

// WaveLoadWithRate: only a file read as headerless samples takes the caller's rate and is
// flagged; SPHERE and sound files keep their own rate.
TEST_F(Waveload, WithRateOnlyHeaderlessInputTakesTheGivenRate) {
  const Bytes raw("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  struct Case {
    const char* name;
    std::string path;
    int headerless;
    float rate;
  };
  SF_INFO info{};
  info.samplerate = 11025;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  const std::string wav = (dir_ / "in.wav").string();
  SNDFILE* sf = sf_open(wav.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr);
  const short some[4] = {1, 2, 3, 4};
  ASSERT_EQ(sf_write_short(sf, some, 4), 4);
  ASSERT_EQ(sf_close(sf), 0);
  const Case cases[] = {
      {"SPHERE", write("in.sph", kSphere), 0, 8000.0f},
      {"WAV", wav, 0, 11025.0f},
      {"headerless", write("in.raw", raw), 1, 22050.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    short* samples = nullptr;
    float rate = -1.0f;
    // Starting at -1 makes a flag that was never written differ from both expected values, 0 and
    // 1.
    int headerless = -1;
    const int n = WaveLoadWithRate(c.path.c_str(), &samples, &rate, 22050, &headerless);
    ASSERT_GE(n, 0) << ErrorString;
    std::free(samples);
    EXPECT_EQ(headerless, c.headerless);
    EXPECT_EQ(rate, c.rate);
  }
}
