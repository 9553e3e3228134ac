// dunor_mount: a stand-in for the suite's mount daemon, for tests and
// demonstrations.
//
//   dunor_mount [-o OPT] [-e VALUE] [-cache VALUE] [poly=...] [-FLAG] ARCHIVE MOUNTPOINT
//
// It reads ARCHIVE with the library (archive scan, entry headers, entry
// decoding), keeps every entry's content in memory and serves the entries as
// files and directories with their modes and times at MOUNTPOINT, with the
// file-system type fuse.dunor_mount. Writes into existing files are kept in
// memory; nothing is ever written back to the archive (re-encoding on repack
// is the real daemon's business).
//
// The command line has the daemon's form, which the refresh tool reads back
// from /proc: -o takes a FUSE mount option (passed on), -e and -cache take a
// value (accepted and ignored here), poly=... and any other -FLAG stand alone
// (-f keeps it in the foreground, -d turns on FUSE's debug output). The
// first two other words are the archive and the mount point.
//
// The working directory stays the one the daemon was started in, as the
// tool expects: the session is set up by hand rather than with fuse_main,
// whose daemon step changes to /, and without -f the stand-in detaches
// with a fork of its own that keeps the directory.
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dunor.h"
#include "support/guard.h"

namespace {

struct Node {
  bool is_dir = false;
  uint32_t mode = 0;  // permission bits
  int64_t mtime = 0;
  std::vector<uint8_t> data;        // files
  std::set<std::string> children;   // directories: names, not paths
};

// Every node by its absolute path inside the mount ("/", "/a", "/a/b").
std::map<std::string, Node> g_tree;
uid_t g_uid;
gid_t g_gid;

const char* g_name = "dunor_mount";

void usage() {
  fprintf(stderr,
          "usage: %s [-o OPT] [-e VALUE] [-cache VALUE] [poly=...] [-FLAG] ARCHIVE MOUNTPOINT\n",
          g_name);
}

// The entry's path as a mount path: "." and empty components dropped.
// Returns false for a path that names nothing below the root.
bool mount_path_of(const char* entry_path, std::string* out) {
  std::string p;
  const char* s = entry_path;
  while (*s) {
    const char* e = strchr(s, '/');
    size_t n = e ? static_cast<size_t>(e - s) : strlen(s);
    if (n && !(n == 1 && s[0] == '.')) p.append("/").append(s, n);
    s += n;
    if (*s == '/') ++s;
  }
  if (p.empty()) return false;
  *out = p;
  return true;
}

std::string parent_of(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The directory at `p`, made with its parents when missing. Null when a file
// stands in the way.
Node* directory(const std::string& p, int64_t mtime) {
  auto it = g_tree.find(p);
  if (it != g_tree.end()) return it->second.is_dir ? &it->second : nullptr;
  Node* parent = directory(parent_of(p), mtime);
  if (!parent) return nullptr;
  parent->children.insert(p.substr(p.rfind('/') + 1));
  Node& d = g_tree[p];
  d.is_dir = true;
  d.mode = 0755;
  d.mtime = mtime;
  return &d;
}

// Reads one entry at its offset and adds it to the tree. Returns false,
// after a message, when the entry cannot be read back and proven.
bool load_entry(FILE* f, const char* archive, const dunor::EntryRef& ref) {
  if (fseeko(f, ref.header_offset, SEEK_SET) != 0) {
    fprintf(stderr, "%s: %s: cannot seek to entry %s\n", g_name, archive, ref.path);
    return false;
  }
  dunor::EntryHeader h{};
  if (dunor::entry_header_read(f, &h) != 0) {
    fprintf(stderr, "%s: %s: cannot read the header of %s\n", g_name, archive, ref.path);
    return false;
  }
  dunor::MallocPtr<char> hpath(h.path);
  std::string p;
  if (!mount_path_of(h.path, &p)) return true;  // "." and the like name the root
  Node* parent = directory(parent_of(p), h.mtime);
  if (!parent) {
    fprintf(stderr, "%s: %s: %s lies below a file; skipped\n", g_name, archive, h.path);
    return true;
  }

  if (h.flags & dunor::ENTRY_FLAG_DIR) {
    Node* d = directory(p, h.mtime);
    if (!d) {
      fprintf(stderr, "%s: %s: %s is both a file and a directory; skipped\n", g_name, archive,
              h.path);
      return true;
    }
    d->mode = h.mode & 07777;
    d->mtime = h.mtime;
    return true;
  }

  auto existing = g_tree.find(p);
  if (existing != g_tree.end() && existing->second.is_dir) {
    fprintf(stderr, "%s: %s: %s is both a directory and a file; skipped\n", g_name, archive,
            h.path);
    return true;
  }
  dunor::MallocPtr<uint8_t> payload(malloc(h.stored_size ? h.stored_size : 1));
  if (!payload || fread(payload.get(), 1, h.stored_size, f) != h.stored_size) {
    fprintf(stderr, "%s: %s: cannot read the payload of %s\n", g_name, archive, h.path);
    return false;
  }
  uint8_t* content = nullptr;
  uint64_t content_size = 0;
  int32_t corrected = 0;
  uint16_t code_id = static_cast<uint16_t>(h.bch_code_low | (h.bch_code_high << 8));
  if (dunor::entry_decode(payload.get(), h.stored_size, h.method != 0,
                          (h.flags & dunor::ENTRY_FLAG_BCH) != 0, code_id, h.sha256, h.data_size,
                          &content, &content_size, &corrected, h.crc16) != 0) {
    fprintf(stderr, "%s: %s: cannot decode %s\n", g_name, archive, h.path);
    return false;
  }
  dunor::MallocPtr<uint8_t> owned(content);
  parent->children.insert(p.substr(p.rfind('/') + 1));
  Node& n = g_tree[p];
  n.is_dir = false;
  n.mode = h.mode & 07777;
  n.mtime = h.mtime;
  n.data.assign(content, content + content_size);
  return true;
}

bool load_archive(const char* archive) {
  int version = 0;
  uint32_t param = 0;
  int64_t size = 0;
  int64_t end = 0;
  dunor::EntryList list{};
  if (dunor::archive_scan(archive, &version, &param, &size, &list, &end) != 0) return false;
  struct stat st;
  int64_t now = stat(archive, &st) == 0 ? st.st_mtime : time(nullptr);
  Node& root = g_tree["/"];
  root.is_dir = true;
  root.mode = 0755;
  root.mtime = now;
  dunor::FileGuard f(fopen(archive, "rb"));
  bool ok = static_cast<bool>(f);
  if (!ok) fprintf(stderr, "%s: cannot open %s: %s\n", g_name, archive, strerror(errno));
  for (uint64_t i = 0; ok && i < list.count; ++i) ok = load_entry(f.get(), archive, list.entries[i]);
  dunor::entry_list_free(&list);
  return ok;
}

Node* find(const char* path) {
  auto it = g_tree.find(path);
  return it == g_tree.end() ? nullptr : &it->second;
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  memset(st, 0, sizeof *st);
  st->st_mode = (n->is_dir ? S_IFDIR : S_IFREG) | (n->mode & 07777);
  st->st_nlink = n->is_dir ? 2 : 1;
  st->st_size = n->is_dir ? 0 : static_cast<off_t>(n->data.size());
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_uid = g_uid;
  st->st_gid = g_gid;
  st->st_mtim.tv_sec = n->mtime;
  st->st_ctim.tv_sec = n->mtime;
  st->st_atim.tv_sec = n->mtime;
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (!n->is_dir) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& c : n->children)
    fill(buf, c.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int op_open(const char* path, struct fuse_file_info* fi) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (n->is_dir) return -EISDIR;
  if (fi->flags & O_TRUNC) n->data.clear();
  return 0;
}

int op_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (off < 0) return -EINVAL;
  size_t len = n->data.size();
  if (static_cast<uint64_t>(off) >= len) return 0;
  size_t count = std::min(size, len - static_cast<size_t>(off));
  memcpy(buf, n->data.data() + off, count);
  return static_cast<int>(count);
}

int op_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (off < 0) return -EINVAL;
  size_t end = static_cast<size_t>(off) + size;
  if (end > n->data.size()) n->data.resize(end);
  memcpy(n->data.data() + off, buf, size);
  n->mtime = time(nullptr);
  return static_cast<int>(size);
}

int op_truncate(const char* path, off_t size, struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (n->is_dir) return -EISDIR;
  if (size < 0) return -EINVAL;
  n->data.resize(static_cast<size_t>(size));
  n->mtime = time(nullptr);
  return 0;
}

int op_chmod(const char* path, mode_t mode, struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  n->mode = mode & 07777;
  return 0;
}

int op_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (tv[1].tv_nsec == UTIME_NOW) {
    n->mtime = time(nullptr);
  } else if (tv[1].tv_nsec != UTIME_OMIT) {
    n->mtime = tv[1].tv_sec;
  }
  return 0;
}

// The content lives in memory only: there is nothing to flush or sync.
int op_fsync(const char*, int, struct fuse_file_info*) { return 0; }
int op_flush(const char*, struct fuse_file_info*) { return 0; }
int op_release(const char*, struct fuse_file_info*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  g_name = slash ? slash + 1 : argv[0];
  dunor::set_program_name(g_name);

  // The session's own options first, so that a -o of the caller overrides.
  std::vector<std::string> fuse_words{argv[0], "-o", "subtype=dunor_mount,fsname=dunor_mount"};
  const char* positional[2] = {nullptr, nullptr};
  int npos = 0;
  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (strcmp(w, "-o") == 0 || strcmp(w, "-e") == 0 || strcmp(w, "-cache") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s: %s needs a value\n", g_name, w);
        usage();
        return 1;
      }
      if (w[1] == 'o') {
        fuse_words.push_back("-o");
        fuse_words.push_back(argv[i + 1]);
      }
      ++i;
    } else if (strcmp(w, "-f") == 0) {
      foreground = true;
    } else if (strcmp(w, "-d") == 0) {
      foreground = true;
      fuse_words.push_back("-d");
    } else if (w[0] == '-' || strncmp(w, "poly=", 5) == 0) {
      // Flags of the real daemon that the stand-in has no use for.
    } else if (npos < 2) {
      positional[npos++] = w;
    } else {
      usage();
      return 1;
    }
  }
  if (npos < 2) {
    usage();
    return 1;
  }

  char archive[PATH_MAX];
  if (!realpath(positional[0], archive)) {
    fprintf(stderr, "%s: cannot open %s: %s\n", g_name, positional[0], strerror(errno));
    return 2;
  }
  g_uid = getuid();
  g_gid = getgid();
  if (!load_archive(archive)) return 2;

  struct fuse_operations ops {};
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.truncate = op_truncate;
  ops.chmod = op_chmod;
  ops.utimens = op_utimens;
  ops.fsync = op_fsync;
  ops.flush = op_flush;
  ops.release = op_release;

  std::vector<char*> words;
  for (auto& s : fuse_words) words.push_back(s.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(words.size()), words.data());
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!fuse) {
    fuse_opt_free_args(&args);
    return 2;
  }
  if (fuse_mount(fuse, positional[1]) != 0) {
    fuse_destroy(fuse);
    fuse_opt_free_args(&args);
    return 2;
  }
  if (!foreground) {
    // Detach, keeping the working directory that the tool reads back.
    pid_t pid = fork();
    if (pid < 0) {
      fprintf(stderr, "%s: cannot detach: %s\n", g_name, strerror(errno));
      fuse_unmount(fuse);
      fuse_destroy(fuse);
      return 2;
    }
    if (pid > 0) _exit(0);
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (devnull > 2) close(devnull);
    }
  }
  struct fuse_session* se = fuse_get_session(fuse);
  int rc = 2;
  if (fuse_set_signal_handlers(se) == 0) {
    rc = fuse_loop(fuse) >= 0 ? 0 : 2;  // a signal ends the loop normally
    fuse_remove_signal_handlers(se);
  }
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  fuse_opt_free_args(&args);
  return rc;
}
