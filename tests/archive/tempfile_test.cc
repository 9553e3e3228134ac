/*
 * Checks three functions against real files: splitting the directory off a path, creating a temp
 * file next to a path, and copying a counted number of bytes between streams. The creation tests
 * hand the returned stream and name to one helper that checks name, mode, size and access, while
 * the failure tests match the message on standard error. The copy tests write to a custom stream
 * whose callback logs each write, so chunk sizes can be checked. In the copy fixture, Open must
 * run before either stream is used.
 */
#include "archive/tempfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_test_helpers.h"
#include "support/guard.h"

namespace dunor {
namespace {

std::string regex_quote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement the backslash is literal and $& stands for the matched character, so "a.b"
  // becomes "a\.b" and a directory name matches only itself.
  return std::regex_replace(s, special, R"(\$&)");
}

TEST(DirOf, Table) {
  struct Case {
    const char* path;
    const char* dir;
  };
  // The last slash is the split point and only that one is dropped: "a//b" gives "a/" and "a/b/"
  // gives "a/b". A result that would be empty becomes "/" when the path began with a slash,
  // otherwise ".".
  const Case cases[] = {
      {"a", "."}, {"/a", "/"}, {"a/b", "a"}, {"/x/y/z", "/x/y"}, {"a/b/", "a/b"},
      {"", "."},  {"/", "/"},  {"//a", "/"}, {"./a", "."},       {"a//b", "a/"},
  };
  for (const Case& c : cases) {
    MallocPtr<char> d(dir_of(c.path));
    EXPECT_STREQ(d.get(), c.dir) << "'" << c.path << "'";
  }
}

// The name has the directory part of the path, then ".dunor-tmp-" and six
// characters; the file is new, empty, private and open for reading and
// writing.
void expect_fresh_temp(FILE* f, const char* name, const std::string& dir_part) {
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_NE(f, nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(std::regex_match(name, std::regex(regex_quote(dir_part) + R"(/\.dunor-tmp-.{6})")))
      << name;
  struct stat st;
  ASSERT_EQ(stat(name, &st), 0) << name;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(fwrite("hello", 1, 5, f), 5u);
  // Stdio needs a reposition between writing and reading on one stream; rewind also flushes the
  // five bytes.
  rewind(f);
  char back[6] = {};
  ASSERT_EQ(fread(back, 1, 5, f), 5u);
  EXPECT_STREQ(back, "hello");
}

TEST(CreateTempBeside, NamesTheFileBesideThePath) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
  char* name = nullptr;
  FileGuard f(create_temp_beside(dir.file("data/archive").c_str(), &name));
  // The call above fills in name, so ownership can only be taken after it.
  MallocPtr<char> owned(name);
  expect_fresh_temp(f.get(), name, dir.file("data"));

  // A second one beside the same path is another file.
  char* name2 = nullptr;
  FileGuard f2(create_temp_beside(dir.file("data/archive").c_str(), &name2));
  MallocPtr<char> owned2(name2);
  expect_fresh_temp(f2.get(), name2, dir.file("data"));
  EXPECT_STRNE(name, name2);
}

TEST(CreateTempBeside, PathWithoutSlashUsesTheCurrentDirectory) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process, so nothing between here and the chdir back
  // may leave the test early.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  char* name = nullptr;
  FILE* f = create_temp_beside("archive", &name);
  std::string name_copy = name ? name : "";
  struct stat st;
  // Skipping the leading "./" and prefixing the absolute directory shows where the file really is,
  // whatever the working directory.
  bool there = name && stat((dir.path() + "/" + (name + 2)).c_str(), &st) == 0;
  if (f) expect_fresh_temp(f, name, ".");
  ASSERT_EQ(chdir(cwd), 0);
  if (f) fclose(f);
  free(name);
  EXPECT_TRUE(there) << name_copy;
  EXPECT_TRUE(std::regex_match(name_copy, std::regex(R"(\./\.dunor-tmp-.{6})"))) << name_copy;
}

// Permission bits only stop an unprivileged user, so the attempt runs as one.
TEST(CreateTempBeside, DirectoryWithoutWritePermission) {
  TempDir dir;
  std::string ro = dir.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  // The umask trims the mode given to mkdir: with 077 it would leave 0500 and shut other users out
  // entirely. chmod sets exactly 0555.
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  std::string archive = ro + "/archive";
  int status = -1;
  std::string err = run_unprivileged(
      [&] {
        char* name = nullptr;
        FILE* f = create_temp_beside(archive.c_str(), &name);
        return f == nullptr && name == nullptr ? 0 : 1;
      },
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::regex_match(err, std::regex("dunor: cannot create temp file " + regex_quote(ro) +
                                               R"(/\.dunor-tmp-.{6}: Permission denied\n)")))
      << err;
  // Nothing was left behind.
  std::vector<std::string> left;
  // The iterator also reports dot files, so a leftover temp file would show up here.
  for (const auto& e : std::filesystem::directory_iterator(ro)) left.push_back(e.path());
  EXPECT_TRUE(left.empty());
}

TEST(CreateTempBeside, MissingDirectory) {
  TempDir dir;
  std::string gone = dir.file("gone");
  char* name = nullptr;
  ::testing::internal::CaptureStderr();
  FILE* f = create_temp_beside((gone + "/archive").c_str(), &name);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_TRUE(
      std::regex_match(err, std::regex("dunor: cannot create temp file " + regex_quote(gone) +
                                       R"(/\.dunor-tmp-.{6}: No such file or directory\n)")))
      << err;
}

// An output stream that records the size of every write it is handed;
// unbuffered, so that each fwrite of the copy arrives whole.
struct Recorder {
  std::vector<size_t> writes;
  std::string data;
};
// Returning n tells stdio that the whole block was accepted; a smaller value would count as a
// write error.
ssize_t record_write(void* cookie, const char* buf, size_t n) {
  auto* r = static_cast<Recorder*>(cookie);
  r->writes.push_back(n);
  r->data.append(buf, n);
  return static_cast<ssize_t>(n);
}
// The stream keeps the pointer r, so the Recorder must outlive it.
FILE* recording_stream(Recorder* r) {
  cookie_io_functions_t io{};
  io.write = record_write;
  FILE* f = fopencookie(r, "wb", io);
  if (f) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 256 term shifts each block of 256 bytes against the one before: index 0 gives 0, index
  // 256 gives 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  return s;
}

// An input file of a known pattern and a recording output stream.
class CopyStreamTest : public ::testing::Test {
 protected:
  void Open(size_t input_size) {
    source_ = pattern(input_size);
    std::string in_path = dir_.file("in");
    write_file(in_path, Bytes(source_.begin(), source_.end()));
    in_.reset(fopen(in_path.c_str(), "rb"));
    out_.reset(recording_stream(&rec_));
    ASSERT_TRUE(in_ && out_);
  }
  struct Close {
    void operator()(FILE* f) const { fclose(f); }
  };
  TempDir dir_;
  std::string source_;
  Recorder rec_;
  // Members are destroyed in reverse order, so the streams close while rec_ and dir_ still exist.
  std::unique_ptr<FILE, Close> in_, out_;
};

TEST_F(CopyStreamTest, CopiesInChunksAndStopsAtTheCount) {
  Open(150000);
  EXPECT_EQ(copy_stream(in_.get(), out_.get(), 100000), 0);
  // 100000 is one full chunk of 65536 plus 34464. The input holds more, so the last read must be
  // cut to the remaining count.
  EXPECT_EQ(rec_.writes, (std::vector<size_t>{65536, 34464}));
  EXPECT_TRUE(rec_.data == source_.substr(0, 100000));
  EXPECT_EQ(ftello(in_.get()), 100000);
  // Both streams stay open and usable.
  EXPECT_EQ(copy_stream(in_.get(), out_.get(), 50000), 0);
  EXPECT_TRUE(rec_.data == source_);
  EXPECT_EQ(fgetc(in_.get()), EOF);
}

TEST_F(CopyStreamTest, ShortInputFails) {
  Open(70000);
  EXPECT_EQ(copy_stream(in_.get(), out_.get(), 100000), -1);
  // The bytes before the early end are still written, so a failed copy leaves partial output.
  EXPECT_EQ(rec_.data.size(), 70000u);
  EXPECT_TRUE(rec_.data == source_);
}

TEST(CopyStream, ZeroCountTouchesNeitherStream) {
  // Null streams would fail on first use, so a zero count has to return before touching them.
  EXPECT_EQ(copy_stream(nullptr, nullptr, 0), 0);
}

// A full disk for real: /dev/full fails every write with ENOSPC.
TEST(CopyStream, FullOutputFails) {
  TempDir dir;
  std::string in_path = dir.file("in");
  write_file(in_path, Bytes(1000, 7));
  FileGuard in(fopen(in_path.c_str(), "rb"));
  FileGuard out(fopen("/dev/full", "wb"));
  ASSERT_TRUE(in && out);
  // With a buffer, 1000 bytes could be accepted and the error appear only at a later flush;
  // unbuffered, the write itself fails.
  setvbuf(out.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(copy_stream(in.get(), out.get(), 1000), -1);
}

}  // namespace
}  // namespace dunor
