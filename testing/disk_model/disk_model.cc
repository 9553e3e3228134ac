// disk_model: one image file served over FUSE at the speed of a spinning
// disk, for the benchmarks.
//
//   disk_model [-f] [-d] [-s] [-o OPT[,OPT...]] IMAGE MOUNTPOINT
//
// MOUNTPOINT shows two files: `disk`, the image (a plain file of the host,
// whose size is the disk's capacity), and `stats`, the model's counters as
// "name value" lines (read it, or send SIGUSR1 for one line on standard
// error; the same line is printed at exit). `disk` is opened with direct_io,
// so that no page cache sits above the model and every read and write of it
// is a request here: a loop device on it (losetup, buffered) with a file
// system on that gives a disk whose journal, syncs and leases are the
// kernel's own.
//
// Requests are served one at a time (the session is single-threaded; -s is
// accepted and changes nothing). Each does its real I/O on the image, which
// is meant to stay in the host's page cache or in a memory file system, and
// then sleeps to an absolute deadline: its start plus seek + rotation +
// transfer (disk_cost.h). The start is the request's arrival, except for a
// request that continues the last one (it starts where that one ended) and
// arrives within gap_us of the last one's modelled end: it is timed from
// that end, as the disk would stream it on under the head, so that the
// host's turnaround between the requests of one stream costs nothing.
// A flush (fsync) makes the image's data durable with fdatasync and costs no
// modelled time: the model has no write cache, every write is on the medium
// when it is answered. A request whose real I/O outlasts its modelled time
// is answered at once and counted as late.
//
// Model options (-o), with their defaults:
//   seek_min_ms=0.5   the shortest seek (ms)
//   seek_max_ms=15    a seek over the whole disk (ms)
//   rpm=7200          spindle speed; half a revolution per seek
//   outer_mbps=180    transfer rate at offset 0 (10^6 bytes/s)
//   inner_mbps=90     transfer rate at the end of the disk
//   gap_us=2000       the host turnaround hidden between the requests of a stream
//   trace             a line per request on standard error: R or W, offset,
//                     +length, its modelled time, "seek" or "joined"; F per flush
// Any other -o option, and -d, go to FUSE. -f keeps the model in the
// foreground.
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "disk_cost.h"

namespace {

using dunor::disk_model::DiskParams;

constexpr const char* kName = "disk_model";
constexpr const char* kDiskPath = "/disk";
constexpr const char* kStatsPath = "/stats";

struct Options {
  double seek_min_ms = 0.5;
  double seek_max_ms = 15;
  double rpm = 7200;
  double outer_mbps = 180;
  double inner_mbps = 90;
  double gap_us = 2000;
  int trace = 0;
  const char* image = nullptr;
  const char* mountpoint = nullptr;
  int foreground = 0;
  int help = 0;
};

enum Key { kKeyForeground, kKeySingle, kKeyHelp };

const struct fuse_opt kOptionTable[] = {
    {"seek_min_ms=%lf", offsetof(Options, seek_min_ms), 0},
    {"seek_max_ms=%lf", offsetof(Options, seek_max_ms), 0},
    {"rpm=%lf", offsetof(Options, rpm), 0},
    {"outer_mbps=%lf", offsetof(Options, outer_mbps), 0},
    {"inner_mbps=%lf", offsetof(Options, inner_mbps), 0},
    {"gap_us=%lf", offsetof(Options, gap_us), 0},
    {"trace", offsetof(Options, trace), 1},
    FUSE_OPT_KEY("-f", kKeyForeground),
    FUSE_OPT_KEY("-s", kKeySingle),
    FUSE_OPT_KEY("-h", kKeyHelp),
    FUSE_OPT_KEY("--help", kKeyHelp),
    FUSE_OPT_END,
};

// What the model has served so far. Written by the session's one thread,
// read by the thread that answers SIGUSR1.
struct Counters {
  std::atomic<uint64_t> reads{0}, read_bytes{0}, writes{0}, write_bytes{0};
  std::atomic<uint64_t> flushes{0}, seeks{0}, joined{0}, late{0}, modelled_ns{0};
};

struct Disk {
  DiskParams params;
  double gap_s = 0;
  bool trace = false;  // a line per request on standard error
  int fd = -1;         // the image
  uid_t uid = 0;       // its owner, shown as the owner of the served files
  gid_t gid = 0;
  uint64_t head = 0;  // where the last request ended
  timespec ready{};   // when its modelled service ended
  Counters counts;
};

Disk* disk_of_context() {
  return static_cast<Disk*>(fuse_get_context()->private_data);
}

double seconds_between(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) +
         1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec);
}

// `t` moved on by `s` seconds.
timespec plus_seconds(timespec t, double s) {
  const int64_t ns = t.tv_nsec + static_cast<int64_t>(std::llround(s * 1e9));
  t.tv_sec += static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  return t;
}

timespec monotonic_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

void sleep_until(const timespec& deadline) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// Serves one request of `length` bytes at `offset`: `io` does the real
// transfer on the image and returns its result (bytes, or -errno); the
// answer waits for the request's modelled end.
template <typename Io>
ssize_t serve(Disk& d, char op, uint64_t offset, uint64_t length, Io io) {
  const timespec arrival = monotonic_now();
  const bool continues = offset == d.head;
  const bool streams = continues && seconds_between(d.ready, arrival) <= d.gap_s;
  const double cost = dunor::disk_model::request_seconds(d.params, d.head, offset, length);
  const timespec deadline = plus_seconds(streams ? d.ready : arrival, cost);
  const ssize_t n = io();
  const timespec done = monotonic_now();
  if (seconds_between(deadline, done) > 0) {
    d.counts.late.fetch_add(1, std::memory_order_relaxed);
    d.ready = done;
  } else {
    sleep_until(deadline);
    d.ready = deadline;
  }
  d.head = offset + (n > 0 ? static_cast<uint64_t>(n) : 0);
  if (!continues) d.counts.seeks.fetch_add(1, std::memory_order_relaxed);
  if (streams) d.counts.joined.fetch_add(1, std::memory_order_relaxed);
  d.counts.modelled_ns.fetch_add(static_cast<uint64_t>(cost * 1e9), std::memory_order_relaxed);
  if (d.trace)
    fprintf(stderr, "%s: %c %" PRIu64 " +%" PRIu64 " %.3f ms%s\n", kName, op, offset, length,
            cost * 1e3, continues ? (streams ? " joined" : "") : " seek");
  return n;
}

// The counters and the parameters as "name value" lines.
std::string stats_text(const Disk& d) {
  const Counters& c = d.counts;
  char text[1024];
  snprintf(text, sizeof text,
           "reads %" PRIu64 "\nread_bytes %" PRIu64 "\nwrites %" PRIu64 "\nwrite_bytes %" PRIu64
           "\nflushes %" PRIu64 "\nseeks %" PRIu64 "\njoined %" PRIu64 "\nlate %" PRIu64
           "\nmodelled_ns %" PRIu64 "\ncapacity %" PRIu64
           "\nseek_min_ms %g\nseek_max_ms %g\nrpm %g\nouter_mbps %g\n"
           "inner_mbps %g\ngap_us %g\n",
           c.reads.load(), c.read_bytes.load(), c.writes.load(), c.write_bytes.load(),
           c.flushes.load(), c.seeks.load(), c.joined.load(), c.late.load(), c.modelled_ns.load(),
           d.params.capacity, d.params.seek_min_s * 1e3, d.params.seek_max_s * 1e3, d.params.rpm,
           d.params.outer_rate / 1e6, d.params.inner_rate / 1e6, d.gap_s * 1e6);
  return text;
}

// The counters in one line, on standard error.
void print_stats(const Disk& d) {
  const Counters& c = d.counts;
  fprintf(stderr,
          "%s: %" PRIu64 " reads (%" PRIu64 " bytes), %" PRIu64 " writes (%" PRIu64
          " bytes), %" PRIu64 " flushes, %" PRIu64 " seeks, %.3f s modelled, %" PRIu64 " late\n",
          kName, c.reads.load(), c.read_bytes.load(), c.writes.load(), c.write_bytes.load(),
          c.flushes.load(), c.seeks.load(), static_cast<double>(c.modelled_ns.load()) / 1e9,
          c.late.load());
}

// Prints the counters on every SIGUSR1 from a thread of its own, until it
// is destroyed. SIGUSR1 must be blocked in every thread before it starts.
class StatsOnSignal {
 public:
  explicit StatsOnSignal(const Disk& d) : disk_(d), thread_([this] { run(); }) {}
  ~StatsOnSignal() {
    stop_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  StatsOnSignal(const StatsOnSignal&) = delete;
  StatsOnSignal& operator=(const StatsOnSignal&) = delete;

 private:
  void run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    int signal = 0;
    while (sigwait(&set, &signal) == 0 && !stop_.load()) print_stats(disk_);
  }
  const Disk& disk_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  const Disk& d = *disk_of_context();
  memset(st, 0, sizeof *st);
  st->st_uid = d.uid;
  st->st_gid = d.gid;
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (strcmp(path, kDiskPath) == 0) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(d.params.capacity);
    st->st_blocks = st->st_size / 512;
  } else if (strcmp(path, kStatsPath) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOTDIR;
  for (const char* name : {".", "..", kDiskPath + 1, kStatsPath + 1})
    fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int op_open(const char* path, struct fuse_file_info* fi) {
  if (strcmp(path, kDiskPath) == 0) {
    if (fi->flags & O_TRUNC) return -EPERM;
  } else if (strcmp(path, kStatsPath) == 0) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    // The counters as they are at the open, read whole by the reader.
    fi->fh = reinterpret_cast<uint64_t>(new std::string(stats_text(*disk_of_context())));
  } else {
    return -ENOENT;
  }
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int op_release(const char* path, struct fuse_file_info* fi) {
  if (strcmp(path, kStatsPath) == 0) delete reinterpret_cast<std::string*>(fi->fh);
  return 0;
}

int read_stats(const struct fuse_file_info* fi, char* buf, size_t size, off_t off) {
  const std::string& text = *reinterpret_cast<const std::string*>(fi->fh);
  if (off < 0 || static_cast<size_t>(off) >= text.size()) return 0;
  const size_t n = std::min(size, text.size() - static_cast<size_t>(off));
  memcpy(buf, text.data() + off, n);
  return static_cast<int>(n);
}

// A request must lie on the disk: one that reaches past its end is cut
// there (reads) or refused (writes), as a block device would.
int op_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  if (strcmp(path, kStatsPath) == 0) return read_stats(fi, buf, size, off);
  Disk& d = *disk_of_context();
  if (off < 0) return -EINVAL;
  const uint64_t at = static_cast<uint64_t>(off);
  if (at >= d.params.capacity) return 0;
  const size_t length = static_cast<size_t>(std::min<uint64_t>(size, d.params.capacity - at));
  const ssize_t n = serve(d, 'R', at, length, [&] {
    const ssize_t r = pread(d.fd, buf, length, off);
    return r < 0 ? -errno : r;
  });
  d.counts.reads.fetch_add(1, std::memory_order_relaxed);
  if (n > 0) d.counts.read_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  return static_cast<int>(n);
}

int op_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info*) {
  if (strcmp(path, kDiskPath) != 0) return -EACCES;
  Disk& d = *disk_of_context();
  if (off < 0) return -EINVAL;
  const uint64_t at = static_cast<uint64_t>(off);
  if (at > d.params.capacity || size > d.params.capacity - at) return -ENOSPC;
  const ssize_t n = serve(d, 'W', at, size, [&] {
    const ssize_t r = pwrite(d.fd, buf, size, off);
    return r < 0 ? -errno : r;
  });
  d.counts.writes.fetch_add(1, std::memory_order_relaxed);
  if (n > 0) d.counts.write_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  return static_cast<int>(n);
}

int op_fsync(const char* path, int, struct fuse_file_info*) {
  if (strcmp(path, kDiskPath) != 0) return 0;
  Disk& d = *disk_of_context();
  d.counts.flushes.fetch_add(1, std::memory_order_relaxed);
  if (d.trace) fprintf(stderr, "%s: F\n", kName);
  return fdatasync(d.fd) == 0 ? 0 : -errno;
}

// The disk keeps its size.
int op_truncate(const char* path, off_t size, struct fuse_file_info*) {
  if (strcmp(path, kDiskPath) != 0) return -EACCES;
  return static_cast<uint64_t>(size) == disk_of_context()->params.capacity ? 0 : -EPERM;
}

int op_flush(const char*, struct fuse_file_info*) {
  return 0;
}

void* op_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  return fuse_get_context()->private_data;
}

void usage(FILE* to) {
  fprintf(to,
          "usage: %s [-f] [-d] [-o seek_min_ms=MS,seek_max_ms=MS,rpm=N,outer_mbps=R,"
          "inner_mbps=R,gap_us=US,trace] IMAGE MOUNTPOINT\n",
          kName);
}

int take_option(void* data, const char* arg, int key, struct fuse_args*) {
  Options& o = *static_cast<Options*>(data);
  switch (key) {
    case kKeyForeground:
      o.foreground = 1;
      return 0;
    case kKeySingle:
      return 0;
    case kKeyHelp:
      o.help = 1;
      return 0;
    case FUSE_OPT_KEY_NONOPT:
      if (!o.image) {
        o.image = arg;
        return 0;
      }
      if (!o.mountpoint) {
        o.mountpoint = arg;
        return 0;
      }
      fprintf(stderr, "%s: unexpected argument %s\n", kName, arg);
      return -1;
    default:
      return 1;  // for FUSE
  }
}

// The model's parameters from the options; false, after a message, when
// one makes no sense.
bool params_of(const Options& o, uint64_t capacity, DiskParams* p) {
  if (!(o.seek_min_ms >= 0 && o.seek_max_ms >= o.seek_min_ms && o.rpm >= 0 && o.outer_mbps > 0 &&
        o.inner_mbps > 0 && o.gap_us >= 0)) {
    fprintf(stderr,
            "%s: bad model parameters: need 0 <= seek_min_ms <= seek_max_ms, rpm >= 0, rates "
            "above 0, gap_us >= 0\n",
            kName);
    return false;
  }
  p->seek_min_s = o.seek_min_ms / 1e3;
  p->seek_max_s = o.seek_max_ms / 1e3;
  p->rpm = o.rpm;
  p->outer_rate = o.outer_mbps * 1e6;
  p->inner_rate = o.inner_mbps * 1e6;
  p->capacity = capacity;
  return true;
}

// Opens the image and sets up the disk; false after a message.
bool open_disk(const Options& o, Disk* d) {
  d->fd = open(o.image, O_RDWR | O_CLOEXEC);
  struct stat st;
  if (d->fd < 0 || fstat(d->fd, &st) != 0) {
    fprintf(stderr, "%s: cannot open %s: %s\n", kName, o.image, strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    fprintf(stderr, "%s: %s: the image must be a regular file of the disk's size\n", kName,
            o.image);
    return false;
  }
  d->uid = st.st_uid;
  d->gid = st.st_gid;
  d->gap_s = o.gap_us / 1e6;
  d->trace = o.trace != 0;
  d->ready = monotonic_now();
  return params_of(o, static_cast<uint64_t>(st.st_size), &d->params);
}

struct fuse_operations operations() {
  struct fuse_operations ops {};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.release = op_release;
  ops.read = op_read;
  ops.write = op_write;
  ops.fsync = op_fsync;
  ops.truncate = op_truncate;
  ops.flush = op_flush;
  return ops;
}

// Mounts, serves until unmounted or stopped by a signal, unmounts.
int serve_disk(struct fuse_args* args, const Options& o, Disk* d) {
  const struct fuse_operations ops = operations();
  struct fuse* fuse = fuse_new(args, &ops, sizeof ops, d);
  if (!fuse) return 2;
  int rc = 2;
  if (fuse_mount(fuse, o.mountpoint) == 0) {
    struct fuse_session* se = fuse_get_session(fuse);
    if (fuse_daemonize(o.foreground) == 0 && fuse_set_signal_handlers(se) == 0) {
      StatsOnSignal printer(*d);
      rc = fuse_loop(fuse) >= 0 ? 0 : 2;
      fuse_remove_signal_handlers(se);
    }
    fuse_unmount(fuse);
  }
  fuse_destroy(fuse);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  Options o;
  if (fuse_opt_parse(&args, &o, kOptionTable, take_option) != 0) {
    usage(stderr);
    return 1;
  }
  if (o.help) {
    usage(stdout);
    fuse_opt_free_args(&args);
    return 0;
  }
  if (!o.image || !o.mountpoint) {
    usage(stderr);
    fuse_opt_free_args(&args);
    return 1;
  }
  fuse_opt_add_arg(&args, "-osubtype=disk_model,fsname=disk_model");
  Disk d;
  if (!open_disk(o, &d)) {
    fuse_opt_free_args(&args);
    return 2;
  }
  // SIGUSR1 is taken by the printer's thread alone.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  // Deadlines are kept to the microsecond, not to the default 50 us slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int rc = serve_disk(&args, o, &d);
  print_stats(d);
  close(d.fd);
  fuse_opt_free_args(&args);
  return rc;
}
