#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace dunor::fuzz {
namespace {

std::string* scratch = nullptr;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void remove_scratch() {
  if (scratch) nftw(scratch->c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

// The scratch directory's parent: $DUNOR_FUZZ_SCRATCH when set, else
// /dev/shm when it can be written (the targets rewrite their files on every
// run, which on a disk file system costs more than the code under test),
// else $TMPDIR or /tmp.
static std::string scratch_parent() {
  if (const char* s = std::getenv("DUNOR_FUZZ_SCRATCH"); s && *s) return s;
  if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

const std::string& scratch_dir() {
  if (!scratch) {
    std::string pattern = scratch_parent() + "/dunor-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    scratch = new std::string(pattern);
    std::atexit(remove_scratch);
  }
  return *scratch;
}

StderrCapture::StderrCapture() : path_(scratch_dir() + "/stderr") {
  std::fflush(stderr);
  saved_ = dup(2);
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (saved_ < 0 || fd < 0) std::abort();
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  if (saved_ >= 0) text();
}

std::string StderrCapture::text() {
  if (saved_ >= 0) {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string out;
  if (FILE* f = std::fopen(path_.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace dunor::fuzz
