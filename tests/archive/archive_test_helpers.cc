/*
 * Builds archives in memory, moves them to and from disk, and runs scans or permission tests on
 * them. An archive grows from the inside out: a sample header becomes entry bytes, which can be
 * patched and resealed, and archive_bytes joins the entries between the archive header and the end
 * marker. Setup failures are reported through GoogleTest, but the calling test goes on running.
 */
#include "archive_test_helpers.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "archive/checksum.h"

namespace dunor {

uint64_t test_seed() {
  // Base 0 accepts decimal, 0x hexadecimal and octal; text that is no number gives seed 0.
  if (const char* s = getenv("DUNOR_TEST_SEED")) return strtoull(s, nullptr, 0);
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

TempDir::TempDir() {
  std::string base = ::testing::TempDir();
  if (base.empty() || base.back() != '/') base += '/';
  std::string tmpl = base + "dunor-archive-XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable copy that ends in a zero byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  path_ = buf.data();
  // mkdtemp makes the directory 0700, which the uid 65534 child of run_unprivileged could not
  // enter.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Give back write permission that a test took away, so that removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator opens a directory only when it is next incremented, so the mode is restored
    // before the walk goes in.
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path << ": " << strerror(errno);
  if (!bytes.empty()) {
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  ASSERT_EQ(fclose(f), 0);
}

Bytes read_file(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return out;
}

Bytes capture(const std::function<void(FILE*)>& write) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  write(f);
  // buf and len can be relied on only after the stream is closed.
  fclose(f);
  Bytes out(buf, buf + len);
  free(buf);
  return out;
}

EntryHeader sample_header(const char* path, uint64_t stored_size) {
  EntryHeader h;
  memset(&h, 0, sizeof h);
  // Borrowed, not copied: the string must outlive the header and must not be freed through it.
  h.path = const_cast<char*>(path);
  h.method = 6;
  h.bch_code_low = 40;
  h.flags = ENTRY_FLAG_BCH;
  h.bch_code_high = 0;
  h.content_size = 0x1122334455667788ull;
  h.stored_size = stored_size;
  h.data_size = 0x0A0B0C0D0E0F1011ull;
  for (int i = 0; i < 32; ++i) h.sha256[i] = static_cast<uint8_t>(0xC0 + i);
  h.mode = 0100644;
  h.mtime = 1704450030;
  h.crc16 = 0x29B1;
  return h;
}

Bytes entry_bytes(const EntryHeader& h) {
  Bytes out = capture([&](FILE* f) { EXPECT_EQ(entry_header_write(f, &h), 0); });
  for (uint64_t i = 0; i < h.stored_size; ++i) out.push_back(static_cast<uint8_t>(0xA0 + i));
  return out;
}

Bytes entry_bytes_with_path(EntryHeader h, const std::string& stored_path) {
  // As a C string, a path with a zero byte inside would be cut short. Filler of the same size
  // gives the header the right path length, and the real bytes then replace it.
  std::string placeholder(stored_path.size(), 'p');
  h.path = placeholder.data();
  Bytes out = entry_bytes(h);
  memcpy(out.data() + ENTRY_HEADER_SIZE, stored_path.data(), stored_path.size());
  return out;
}

void reseal(Bytes& bytes, size_t offset) {
  put_le32(bytes.data() + offset + 76, crc32_compute(bytes.data() + offset, 76));
}

Bytes archive_bytes(const std::vector<Bytes>& entries, uint32_t param, uint8_t version) {
  Bytes out = capture([&](FILE* f) { EXPECT_EQ(archive_header_write(f, param, version), 16u); });
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string run_unprivileged(const std::function<int()>& fn, int* status) {
  // Output still buffered at the fork would be copied into the child, whose own flush could then
  // write it a second time.
  fflush(stdout);
  fflush(stderr);
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    dup2(pipefd[1], 2);
    close(pipefd[1]);
    if (geteuid() == 0) {
      // The user id goes last: once root is given up, the process may no longer change its groups.
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0)
        _exit(99);
    }
    int rc = fn();
    fflush(stderr);
    _exit(rc);
  }
  // While the parent holds this end open, read never reports end of file. The pipe is drained
  // before waitpid so that a child with much to say cannot block on a full pipe.
  close(pipefd[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return err;
}

void scan(const std::string& path, ScanOutcome* out) {
  ::testing::internal::CaptureStderr();
  out->rc =
      archive_scan(path.c_str(), &out->version, &out->param, &out->size, &out->list, &out->end);
  out->err = ::testing::internal::GetCapturedStderr();
}

}  // namespace dunor
