// The lease's break, judged from its state and from the kernel's table of
// locks. In that table a lease reads
//
//   1: LEASE  BREAKING  UNLCK 4242 fe:00:10969379 0 EOF
//
// (its number, its kind, its state, the lease it breaks to, the holder's
// process, the device as major:minor in hex and the inode), and each
// process waiting on it follows on a line of the same number:
//
//   1: -> LEASE  BREAKER   WRITE 4243 <none>:0 0 EOF
#include "lease_break.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace dunor {
namespace {

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

bool has_word(const std::vector<std::string>& words, const char* w) {
  for (const std::string& x : words)
    if (x == w) return true;
  return false;
}

// Whether the words of a lease's line name the lease on the file `st`
// held by `pid`: its device and inode, or, where the device shows
// otherwise (a file system that reports another device than its own), its
// inode and holder.
bool names_lease_of(const std::vector<std::string>& words, const struct stat& st, long pid) {
  if (words.size() < 6 || words[1] != "LEASE") return false;
  char file[64];
  snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long>(st.st_ino));
  char inode_text[32];
  snprintf(inode_text, sizeof inode_text, ":%lu", static_cast<unsigned long>(st.st_ino));
  const std::string inode = inode_text;
  for (size_t i = 2; i + 1 < words.size(); ++i) {
    const std::string& w = words[i + 1];
    if (w == file) return true;
    if (words[i] == std::to_string(pid) && w.size() > inode.size() &&
        w.compare(w.size() - inode.size(), inode.size(), inode) == 0)
      return true;
  }
  return false;
}

}  // namespace

LeaseBreak lease_break_in(const std::string& table, const struct stat& st, long pid) {
  std::istringstream in(table);
  std::string id;  // the number of the lease, once found
  std::vector<std::vector<std::string>> waiting;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words = words_of(line);
    if (words.size() < 2) continue;
    if (words[1] == "->") {
      waiting.push_back(std::move(words));
    } else if (id.empty() && names_lease_of(words, st, pid)) {
      id = words[0];
    }
  }
  if (id.empty()) return LeaseBreak::GONE;
  for (const auto& w : waiting) {
    if (w[0] == id && has_word(w, "BREAKER") && has_word(w, "WRITE")) return LeaseBreak::WRITER;
  }
  return LeaseBreak::GAVE_UP;
}

LeaseBreak lease_break_of(int lease, const struct stat& st) {
  if (lease == F_RDLCK) return LeaseBreak::READER;
  std::ifstream in("/proc/locks");
  if (!in) return LeaseBreak::GONE;
  std::ostringstream table;
  table << in.rdbuf();
  return lease_break_in(table.str(), st, static_cast<long>(getpid()));
}

}  // namespace dunor
