// A walk over a tree in which one directory fails or is changed by another
// process, met by real runs of the tool under the fault shim watching that
// directory: the disk's errors (EIO and others on its look, its opening and
// its listing) and another process removing it, swapping it for a link or
// moving it away while the walk is below it. Each case checks every line,
// the summary and the status, for the refresh and for --check.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "names.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

const std::string P = std::string(TOOL_NAME) + ": ";

void make_dir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// Replaces every `key` in `text` with `value`.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
    text.replace(at, key.size(), value);
  return text;
}

// The names a watched directory's listing gave, as the shim's log shows
// them: "." and ".." left out.
std::set<std::string> listed_names(const std::string& log) {
  std::set<std::string> names;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("readdir ") || line.starts_with("readdir = ")) continue;
    const std::string name = line.substr(8);
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

// The line of a file the walk refreshed (or checked, a file without a
// record).
std::string file_line(bool check, const std::string& path, const std::string& content) {
  const std::string digest = sha256sum_of_bytes(content);
  if (!check) return success_line(path, content.size(), 1, digest);
  return path + ": " + std::to_string(content.size()) + " bytes, sha256 " + digest +
         ", no record\n";
}

// A file of the tree: its path below the root and its bytes.
struct TreeFile {
  std::string path;
  std::string content;
};

// The tree of these cases: a file and a directory beside the watched
// directory "mid", which holds three files and a subdirectory with one.
const std::vector<TreeFile> TREE_FILES = {
    {"top", "top file"},   {"other/x", "x in other"}, {"mid/a", "a in mid"},
    {"mid/b", "b in mid"}, {"mid/c", "c in mid"},     {"mid/sub/y", "y in mid/sub"},
};

void make_tree(const std::string& root) {
  make_dir(root);
  for (const char* d : {"other", "mid", "mid/sub"}) make_dir(root + "/" + d);
  for (const TreeFile& f : TREE_FILES) write_file(root + "/" + f.path, f.content);
}

struct DirCase {
  const char* name;
  const char* rules;    // on the watched directory
  const char* command;  // the other process's, for an exec rule: {D} the directory,
                        // {A} a place outside the tree
  const char* err;      // standard error: {D} as above, {V} "refreshed" or "checked"
  const char* skip;     // the line on standard output for the directory, or ""
  bool failed;          // the directory counts as failed
  bool listed;          // the entries of mid its listing gave (the shim's log) are walked
};

const DirCase DIR_CASES[] = {
    {"EIO opening it", "open:1:fail=EIO", "", "cannot read directory {D}: Input/output error\n", "",
     true, false},
    {"ENOMEM opening it", "open:1:fail=ENOMEM", "",
     "cannot read directory {D}: Cannot allocate memory\n", "", true, false},
    {"ELOOP opening it", "open:1:fail=40", "",
     "cannot read directory {D}: Too many levels of symbolic links\n", "", true, false},
    {"EIO on the look at it once open", "fstat:1:fail=EIO", "",
     "cannot read directory {D}: Input/output error\n", "", true, false},
    {"EIO looking at it", "lstat:1:fail=EIO", "", "cannot stat {D}: Input/output error\n", "", true,
     false},
    {"EIO in the middle of its listing", "readdir:4:fail=EIO", "",
     "cannot read directory {D}: Input/output error; its remaining entries are not {V}\n", "", true,
     true},
    {"EIO on its first listing", "readdir:1:fail=EIO", "",
     "cannot read directory {D}: Input/output error; its remaining entries are not {V}\n", "", true,
     true},
    {"removed by another process before its opening", "lstat:1:exec@after", "rm -rf '{D}'", "",
     "skipped (gone): {D}\n", false, false},
    {"swapped for a link to a directory outside", "lstat:1:exec@after",
     "mv '{D}' '{A}' && ln -s '{A}' '{D}'", "", "skipped (no longer a directory): {D}\n", false,
     false},
    {"swapped for a file", "lstat:1:exec@after", "rm -rf '{D}' && echo x > '{D}'", "",
     "skipped (no longer a directory): {D}\n", false, false},
};

// Every other file of the tree is refreshed (or checked), the directory is
// reported in one line, the summary is exact, and the status says whether
// anything failed.
TEST(WalkFaults, OneDirectoryFailsOrChangesAndTheWalkGoesOn) {
  for (const bool check : {false, true}) {
    for (const DirCase& c : DIR_CASES) {
      SCOPED_TRACE(std::string(c.name) + (check ? ", --check" : ", refresh"));
      TempDir dir;
      const std::string root = dir / "tree", mid = root + "/mid", log = dir / "log";
      make_tree(root);
      RunOptions options = shim_options(mid, c.rules, log);
      options.env.emplace_back("DUNOR_FAULT_COMMAND",
                               replaced(replaced(c.command, "{D}", mid), "{A}", dir / "away"));
      std::vector<std::string> args = {root};
      if (check) args.insert(args.begin(), "--check");
      const RunResult r = run_tool(args, options);

      const std::set<std::string> listed =
          c.listed ? listed_names(read_file(log)) : std::set<std::string>{};
      std::vector<std::string> lines;
      size_t walked = 0;
      for (const TreeFile& f : TREE_FILES) {
        const bool in_mid = f.path.starts_with("mid/");
        const std::string first = in_mid ? f.path.substr(4, f.path.find('/', 4) - 4) : "";
        if (in_mid && !listed.count(first)) continue;
        lines.push_back(file_line(check, root + "/" + f.path, f.content));
        ++walked;
      }
      const std::string skip = replaced(c.skip, "{D}", mid);
      if (!skip.empty()) lines.push_back(skip);
      const std::string header =
          std::string(check ? "checking" : "refreshing") + " directory " + root + ":\n";
      const std::string counts =
          std::to_string(walked) + " files " + (check ? "checked" : "refreshed (1 pass each)") +
          ", " + (skip.empty() ? "0" : "1") + " skipped, " + (c.failed ? "1" : "0") + " failed\n";
      lines.push_back(header);
      lines.push_back("summary: " + counts);
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(sorted_lines(r.out), lines);
      EXPECT_TRUE(r.out.starts_with(header)) << r.out;
      EXPECT_TRUE(r.out.ends_with("summary: " + counts)) << r.out;
      const std::string err =
          replaced(replaced(c.err, "{D}", mid), "{V}", check ? "checked" : "refreshed");
      EXPECT_EQ(r.err, err.empty() ? "" : P + err);
      EXPECT_EQ(r.status, c.failed ? 2 : 0);
      if (c.listed) {
        // The listing was cut after some of its entries and before others.
        EXPECT_LT(listed.size(), 4u);
      }
    }
  }
}

// The lines about a directory name it as every line does (quote_name): a
// control character in its name is escaped, so the name makes no line of
// its own and moves no cursor.
TEST(WalkFaults, DirectoryLinesQuoteTheName) {
  struct Case {
    const char* rules;
    const char* command;
    bool on_stdout;
    std::string line;  // {Q}: the directory as printed
  };
  const Case cases[] = {
      {"open:1:fail=EIO", "", false, P + "cannot read directory {Q}: Input/output error\n"},
      {"readdir:1:fail=EIO", "", false,
       P + "cannot read directory {Q}: Input/output error; its remaining entries are not "
           "refreshed\n"},
      {"lstat:1:fail=EIO", "", false, P + "cannot stat {Q}: Input/output error\n"},
      {"lstat:1:exec@after", "rm -rf \"$D\"", true, "skipped (gone): {Q}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    TempDir dir;
    const std::string bad = dir / "bad\ndir\x1b";
    make_dir(bad);
    write_file(bad + "/f", "f");
    RunOptions options = shim_options(bad, c.rules);
    options.env.emplace_back("D", bad);
    options.env.emplace_back("DUNOR_FAULT_COMMAND", c.command);
    const RunResult r = run_tool({dir.path()}, options);
    const std::string line = replaced(c.line, "{Q}", quote_name(bad.c_str()));
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    ASSERT_EQ(line.find('\x1b'), std::string::npos) << line;
    const std::string skipped = c.on_stdout ? "1" : "0";
    EXPECT_EQ(r.out, "refreshing directory " + dir.path() + ":\n" + (c.on_stdout ? line : "") +
                         "summary: 0 files refreshed (1 pass each), " + skipped + " skipped, " +
                         (c.on_stdout ? "0" : "1") + " failed\n");
    EXPECT_EQ(r.err, c.on_stdout ? "" : line);
    EXPECT_EQ(r.status, c.on_stdout ? 0 : 2);
  }
}

// A directory whose listing fails while the walk is far below it, where the
// walk has put away the rest of its listing to keep within its open
// directories: what the listing gave is still walked, the rest is reported
// once, and the walk goes on.
TEST(WalkFaults, ListingCutWhileTheWalkIsDeepBelowIt) {
  TempDir dir;
  const std::string root = dir / "tree", wide = root + "/wide", log = dir / "log";
  make_dir(root);
  make_dir(wide);
  // Each name of `wide` and the lines its walk gives, when listed.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "file" + std::to_string(i), content = "wide " + name;
    write_file(wide + "/" + name, content);
    entries.push_back(
        {name, {success_line(wide + "/" + name, content.size(), 1, sha256sum_of_bytes(content))}});
  }
  for (int i = 0; i < 3; ++i) {
    const std::string name = "deep" + std::to_string(i);
    std::string path = wide + "/" + name;
    make_dir(path);
    for (int level = 0; level < 24; ++level) {
      path += "/l";
      make_dir(path);
    }
    const std::string content = "bottom of " + name;
    write_file(path + "/f", content);
    entries.push_back(
        {name, {success_line(path + "/f", content.size(), 1, sha256sum_of_bytes(content))}});
  }
  const RunResult r = run_tool({root}, shim_options(wide, "readdir:10:fail=EIO", log));
  const std::set<std::string> listed = listed_names(read_file(log));
  ASSERT_GE(listed.size(), 7u);
  ASSERT_LT(listed.size(), entries.size());
  const std::string header = "refreshing directory " + root + ":\n";
  std::vector<std::string> lines = {header};
  for (const auto& [name, its_lines] : entries)
    if (listed.count(name)) lines.insert(lines.end(), its_lines.begin(), its_lines.end());
  const std::string summary = "summary: " + std::to_string(lines.size() - 1) +
                              " files refreshed (1 pass each), 0 skipped, 1 failed\n";
  lines.push_back(summary);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(sorted_lines(r.out), lines);
  EXPECT_TRUE(r.out.ends_with(summary)) << r.out;
  EXPECT_EQ(r.err, P + "cannot read directory " + wide +
                       ": Input/output error; its remaining entries are not refreshed\n");
  EXPECT_EQ(r.status, 2);
}

// Another process moves a directory away while the walk is far below it, in
// a part of the tree whose directories the walk has closed: coming back up,
// ".." of the moved directory is another directory now, so the walk finds
// its way back to the parent by the names it came by. Nothing is lost: every
// file is refreshed, under the path the walk found it at.
TEST(WalkFaults, DirectoryMovedAwayWhileTheWalkIsBelowIt) {
  TempDir dir;
  const std::string root = dir / "tree", parent = root + "/parent";
  make_dir(root);
  make_dir(parent);
  std::vector<std::string> lines;
  auto add_file = [&](const std::string& path, const std::string& content) {
    write_file(path, content);
    lines.push_back(success_line(path, content.size(), 1, sha256sum_of_bytes(content)));
  };
  for (int i = 0; i < 12; ++i)
    add_file(parent + "/f" + std::to_string(i), "parent " + std::to_string(i));
  add_file(root + "/top", "top");
  std::string path = parent + "/moved";
  make_dir(path);
  for (int level = 0; level < 30; ++level) {
    path += "/l" + std::to_string(level);
    make_dir(path);
    add_file(path + "/f", "level " + std::to_string(level));
  }
  // The move comes once the walk has looked at the deepest file.
  RunOptions options = shim_options(path + "/f", "lstat:1:exec@after");
  options.env.emplace_back("DUNOR_FAULT_COMMAND",
                           "mv '" + parent + "/moved' '" + (dir / "away") + "'");
  const RunResult r = run_tool({root}, options);
  const std::string header = "refreshing directory " + root + ":\n";
  const std::string summary = "summary: 43 files refreshed (1 pass each), 0 skipped, 0 failed\n";
  lines.push_back(header);
  lines.push_back(summary);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(sorted_lines(r.out), lines);
  EXPECT_TRUE(r.out.ends_with(summary)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  struct stat st;
  EXPECT_NE(lstat((parent + "/moved").c_str(), &st), 0);  // the move took place
  EXPECT_EQ(lstat((dir / "away/l0/f").c_str(), &st), 0);
}

}  // namespace
}  // namespace dunor::test
