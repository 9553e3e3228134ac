// Shared equipment of the archive tests: temporary directories, files as
// byte vectors, archives built with the library's own writers, and damage
// helpers (patch, truncate, re-seal a header's CRC).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/header.h"
#include "archive/scan.h"

namespace dunor {

using Bytes = std::vector<uint8_t>;

// Seed for randomised tests: DUNOR_TEST_SEED when set, else a fresh one. Tests
// print it so that a failure can be repeated.
uint64_t test_seed();

// A fresh directory under the test temporary area, removed with everything in
// it at the end of the scope. Reachable (mode 0755) by other users.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

// Bytes a stream function writes, captured through open_memstream.
Bytes capture(const std::function<void(FILE*)>& write);

// An EntryHeader with every field set to a distinct, plausible value.
EntryHeader sample_header(const char* path, uint64_t stored_size);

// One entry as the writer stores it: header, path, stored_size payload bytes.
// Paths with zero bytes inside are written by placing them after the fact
// (the CRC-32 seals the 80 header bytes only).
Bytes entry_bytes(const EntryHeader& h);
Bytes entry_bytes_with_path(EntryHeader h, const std::string& stored_path);

// Recomputes the header CRC of the entry header at offset.
void reseal(Bytes& bytes, size_t offset);

// Archive header (version 5 unless given), then the entries, then the end
// marker.
Bytes archive_bytes(const std::vector<Bytes>& entries, uint32_t param = 0, uint8_t version = 5);

// Runs fn in a child process; when the tests run as root the child first
// drops to uid/gid 65534 with no supplementary groups, so that permission
// bits apply. Returns the child's standard error and sets *status to its
// exit status (-1 when it did not exit normally).
std::string run_unprivileged(const std::function<int()>& fn, int* status);

// One archive_scan with everything it reports.
struct ScanOutcome {
  int rc = 0;
  int version = -1;
  uint32_t param = 0xDEADBEEF;
  int64_t size = -1;
  int64_t end = -1;
  EntryList list{};
  std::string err;  // standard error of the scan
  ScanOutcome() = default;
  ScanOutcome(const ScanOutcome&) = delete;
  ScanOutcome& operator=(const ScanOutcome&) = delete;
  ~ScanOutcome() { entry_list_free(&list); }
};
void scan(const std::string& path, ScanOutcome* out);

}  // namespace dunor
