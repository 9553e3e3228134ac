// Copies of built programs and libraries in a folder every user can reach.
//
// Tests that drop to an unprivileged user exec the tool (or a probe, or
// preload the fault shim) as that user, but the build tree may lie in a
// private folder (a clone in a home directory of mode 0700). The copy lives
// in one folder of mode 0755 per test process, below $TMPDIR or /tmp, and
// is removed when the process exits; the user's checkout is not changed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace dunor::test {

namespace reachable_detail {

struct Folder {
  std::string path;
  std::map<std::string, std::string> copies;  // original path -> copy
  std::mutex lock;
  Folder() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dunor-bin-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    chmod(tmpl.c_str(), 0755);
    path = tmpl;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

inline Folder& folder() {
  static Folder f;
  return f;
}

}  // namespace reachable_detail

// The path of a copy of `path` (mode 0755) that any user can execute or
// load. Each file is copied once per process.
inline std::string reachable_copy(const std::string& path) {
  auto& f = reachable_detail::folder();
  std::lock_guard<std::mutex> hold(f.lock);
  auto found = f.copies.find(path);
  if (found != f.copies.end()) return found->second;
  const std::string copy =
      f.path + "/" + std::to_string(f.copies.size()) + "-" +
      std::filesystem::path(path).filename().string();
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  chmod(copy.c_str(), 0755);
  f.copies.emplace(path, copy);
  return copy;
}

}  // namespace dunor::test
