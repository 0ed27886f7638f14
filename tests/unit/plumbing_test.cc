/*
 * Checks the small helpers that other code builds on: byte-order conversion, error reporting,
 * string copying, closing guards and file comparison. Conversions are compared with fixed byte
 * sequences, so the results do not depend on the host's order. The error tests work through the
 * shared errno and ErrorString, and set them before a call because the outcome depends on what
 * they held.
 */
#include "plumbing.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(Plumbing, ByteOrderGivesTheFileBytes) {
  const unsigned char big[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(speechkit::GetBig16(big), 0x1234u);
  EXPECT_EQ(speechkit::GetLittle16(big), 0x3412u);
  EXPECT_EQ(speechkit::GetBig32(big), 0x12345678u);
  EXPECT_EQ(speechkit::GetLittle32(big), 0x78563412u);
  unsigned char out[4] = {};
  speechkit::PutBig32(0x12345678u, out);
  EXPECT_EQ(std::memcmp(out, big, 4), 0);
  speechkit::PutLittle32(0x78563412u, out);
  EXPECT_EQ(std::memcmp(out, big, 4), 0);
  // The two halves use different orders but together give 12 34 56 78 again: 0x1234 high byte
  // first, then 0x7856 low byte first.
  speechkit::PutBig16(0x1234u, out);
  speechkit::PutLittle16(0x7856u, out + 2);
  EXPECT_EQ(std::memcmp(out, big, 4), 0);
  // 1.0f is 3f 80 00 00 in IEEE single precision.
  const unsigned char one[] = {0x3f, 0x80, 0x00, 0x00};
  const unsigned char one_little[] = {0x00, 0x00, 0x80, 0x3f};
  EXPECT_EQ(speechkit::GetBigFloat(one), 1.0f);
  EXPECT_EQ(speechkit::GetLittleFloat(one_little), 1.0f);
  speechkit::PutBigFloat(-2.5f, out);
  EXPECT_EQ(speechkit::GetBigFloat(out), -2.5f);
  speechkit::PutLittleFloat(-2.5f, out);
  EXPECT_EQ(speechkit::GetLittleFloat(out), -2.5f);
}

// fail_with prefers the system's text when errno is set and uses its own otherwise, while
// fail_fixed uses its own text even with errno set. Both return their first argument, so a caller
// can fail in one statement.
TEST(Plumbing, FailHelpersFollowTheErrorRule) {
  errno = ENOENT;
  EXPECT_EQ(speechkit::fail_with(-1, "fopen failed"), -1);
  EXPECT_STREQ(ErrorString, std::strerror(ENOENT));
  errno = 0;
  EXPECT_EQ(speechkit::fail_with<char*>(nullptr, "fopen failed"), nullptr);
  EXPECT_STREQ(ErrorString, "fopen failed");
  errno = ENOENT;
  EXPECT_EQ(speechkit::fail_fixed(-2, "bad contents"), -2);
  EXPECT_STREQ(ErrorString, "bad contents");
  EXPECT_STREQ(speechkit::ErrorText(), "bad contents");
  ErrorString = nullptr;
  EXPECT_STREQ(speechkit::ErrorText(), speechkit::kNoErrorText);
}

TEST(Plumbing, CopyWithNulStopsAtTheLength) {
  // The length cuts inside the string, so the NUL has to be added by the copy and not taken from
  // the source.
  char* copy = speechkit::CopyWithNul("label and more", 5);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "label");
  std::free(copy);
}

TEST(Plumbing, GuardsCloseWithoutTouchingErrno) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    speechkit::OwnedFd owner(fd);
    // Ownership moves with the descriptor. The emptied owner must not close it a second time.
    speechkit::OwnedFd moved(std::move(owner));
    EXPECT_FALSE(owner.Valid());
    EXPECT_EQ(moved.Get(), fd);
    // Set inside the block so that the destructors run afterwards. A cleanup that changed errno
    // would hide the cause of an earlier failure.
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the owner
  EXPECT_EQ(errno, EBADF);
  {
    speechkit::FileGuard stream(std::fopen("/dev/null", "r"));
    ASSERT_TRUE(stream);
    errno = EIO;
  }
  EXPECT_EQ(errno, EIO);
}

TEST(Plumbing, SameFileLooksAtTheFileNotTheName) {
  char folder[] = "/tmp/plumbing_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string a = dir + "/a", b = dir + "/b", link = dir + "/link", hard = dir + "/hard";
  for (const std::string& path : {a, b}) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fclose(f), 0);
  }
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(a.c_str(), hard.c_str()), 0);
  // Case holds references, so these paths need names that outlive the table.
  const std::string dotted = dir + "/./a", missing = dir + "/missing";
  struct Case {
    const std::string& output;
    const std::string& input;
    bool same;
  } const cases[] = {
      {a, a, true},  {dotted, a, true},   {link, a, true},     {hard, a, true},
      {b, a, false}, {missing, a, false}, {a, missing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " / " + c.input);
    errno = 0;
    EXPECT_EQ(speechkit::SameFile(c.output.c_str(), c.input.c_str()), c.same);
    // A missing file counts as different, and the failed look at it must not show in errno.
    EXPECT_EQ(errno, 0);
  }
  // The folder has to be empty before rmdir can remove it.
  for (const std::string& path : {a, b, link, hard}) ::unlink(path.c_str());
  ::rmdir(folder);
}

}  // namespace
