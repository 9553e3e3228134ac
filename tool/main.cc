// dunor_refresh [OPTION...] <path> [n]: the entry point. Reads the options,
// checks the arguments, decides from the path's type whether one file or a
// whole tree is refreshed, and turns the outcome into the exit status: 0
// success, 1 usage error, 2 any other failure, a lost line of standard
// output included; a stop signal, or a standard output whose reader went
// away, ends the process by that signal (stop.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "check.h"
#include "hooks.h"
#include "medium.h"
#include "metrics.h"
#include "mount.h"
#include "names.h"
#include "options.h"
#include "refresh.h"
#include "report.h"
#include "stop.h"
#include "support/guard.h"
#include "support/support.h"
#include "walk.h"

namespace dunor {
namespace {

#ifndef DUNOR_VERSION
#define DUNOR_VERSION "unknown"
#endif

// Writes the usage text to `out` (standard error after a usage error) with
// `name` in it.
void print_usage(const char* name, FILE* out = stderr) {
  fprintf(out,
          "usage: %s [OPTION...] <path> [n]\n"
          "  <path> may be a file, a directory, or a mount point.\n"
          "  n = rewrite passes, 1-3, default 1. n outside 1..3 is a\n"
          "  usage error.\n"
          "  A file is worked through in windows of %zu MiB. Each\n"
          "  window is read and proven before it is written (read a\n"
          "  second time from the disk, or matched against its digest\n"
          "  in the file's refresh record), then rewritten in place n\n"
          "  times, each pass ending with fsync. After the last window\n"
          "  the whole file is read back from the disk, and each window\n"
          "  must give the digest it was proven with; the file's\n"
          "  SHA-256 is reported. The record (extended attribute\n"
          "  user.dunor.refresh) keeps these digests; a file that\n"
          "  changed since its record without being written is refused.\n"
          "  A directory (or mount point) is refreshed recursively:\n"
          "  every regular file under it, symlinks and special files\n"
          "  skipped. An .dunor archive file that is currently\n"
          "  mounted is refused.\n"
          "  Caveats: copy-on-write filesystems (btrfs, ZFS) may\n"
          "  allocate new blocks instead of rewriting the same\n"
          "  sectors, and SSD wear-levelling means a rewrite does\n"
          "  not hit the same cells \u2014 this is for ext4-style\n"
          "  overwrite filesystems on older spinning disks.\n"
          "  Options come before the path; --help lists them.\n",
          name, REFRESH_WINDOW_BYTES >> 20);
}

// After an option error's one-line diagnostic: where to read more, as
// other command-line tools say it.
void print_try_help(const char* name) {
  fprintf(stderr, "Try '%s --help' for more information.\n", name);
}

// Parses the pass count: digits read, nothing after them, and a value of
// 1, 2 or 3 as strtol returns it. Returns the count, or 0 when invalid.
int parse_passes(const char* arg) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(arg, &end, 10);
  if (end == arg || *end != '\0' || value < 1 || value > 3) return 0;
  return static_cast<int>(value);
}

// The summary of a run over one file: printed in JSON only, kept for the
// metrics.
void report_single_summary(Reporter& reporter, const FileOutcome& outcome, bool checking,
                           int passes) {
  RunSummary summary;
  summary.checking = checking;
  summary.passes = passes;
  summary_add_file(summary, outcome);
  reporter.summary(summary);
}

// The branch for a regular file named on the command line. An archive that
// a running daemon serves is refused: the daemon's in-memory index would no
// longer match the file. A file inside a dunor mount is announced, since
// the write goes through FUSE, and so is a file where the rewrite cannot
// refresh anything. Failures of these checks only mean no refusal and no
// note.
int refresh_single_file(const char* path, int passes, const struct stat& st,
                        const RefreshHooks& hooks) {
  const std::string name = quote_name(path);
  {
    MallocPtr<char> canonical(canonical_path(path));
    char* served_at = nullptr;
    if (find_mount_of_archive(canonical.get(), &served_at) == 1) {
      MallocPtr<char> mount_point(served_at);
      fprintf(stderr,
              "%s: %s is mounted on %s; unmount it before refreshing (refreshing under a live "
              "mount would corrupt the daemon's in-memory index)\n",
              program_name, name.c_str(), quote_name(mount_point.get()).c_str());
      return 2;
    }
  }
  {
    char* archive = nullptr;
    char* mount_point = nullptr;
    char* remainder = nullptr;
    if (lookup_mount(path, &archive, &mount_point, &remainder) == 0) {
      MallocPtr<char> a(archive), m(mount_point), r(remainder);
      hooks.reporter->note(path, "note: " + name + " is inside mount " + quote_name(m.get()) +
                                     " (archive " + quote_name(a.get()) +
                                     "); the write goes through FUSE and the entry is "
                                     "re-encoded on repack\n");
    }
  }
  const std::string note = medium_note(path, medium_of_path(path, st));
  fputs(note.c_str(), stderr);
  // A file skipped by --older-than (result 1) is no failure.
  FileOutcome outcome;
  RefreshHooks with = hooks;
  with.outcome = &outcome;
  const int result = refresh_file(path, passes, with) < 0 ? 2 : 0;
  report_single_summary(*hooks.reporter, outcome, false, passes);
  if (hooks.progress) hooks.progress->clear();
  return result;
}

// --check: the file, or every regular file of the tree, compared with its
// record; nothing is written, so no daemon's index is at stake and no
// medium note applies.
int check_path(const char* path, const struct stat& st, Reporter& reporter) {
  RefreshHooks hooks;
  hooks.reporter = &reporter;
  if (S_ISDIR(st.st_mode)) return check_tree(path, hooks);
  RecordNotes notes;
  FileOutcome outcome;
  hooks.outcome = &outcome;
  const int result = check_file(path, &notes, hooks) == 0 ? 0 : 2;
  report_single_summary(reporter, outcome, true, 0);
  return result;
}

// The directory branch. With a progress line, a counting pass over the
// tree gives the walk its totals first.
int refresh_directory(const char* path, int passes, const RefreshHooks& hooks) {
  if (hooks.progress) {
    count_tree(path, hooks.progress);
    hooks.progress->count_end(passes);
  }
  return refresh_tree(path, passes, hooks);
}

// A path that is neither a regular file nor a directory: a usage error.
int refuse_type(const char* path) {
  fprintf(stderr,
          "%s: %s is not a regular file or a directory (symlinks and special files are "
          "skipped)\n",
          program_name, quote_name(path).c_str());
  print_usage(program_name);
  return 1;
}

// Whether standard output took every byte written to it. Flushes and
// closes it; a failure is reported once, unless its reader went away
// (`reader_gone`: the run then ends by SIGPIPE, which says it all).
bool close_stdout(bool reader_gone) {
  const bool earlier = ferror(stdout) != 0;
  errno = 0;
  const bool closed = fclose(stdout) == 0;
  if (reader_gone || (!earlier && closed)) return true;
  if (errno != 0) {
    fprintf(stderr, "%s: write error on standard output: %s\n", program_name, strerror(errno));
  } else {
    fprintf(stderr, "%s: write error on standard output\n", program_name);
  }
  return false;
}

// What main needs of a run once it is over: where its metrics go, if
// anywhere, and what they say.
struct RunEnd {
  const char* metrics = nullptr;  // --metrics=FILE, once the operands are known good
  const char* path = nullptr;     // the path as given
  const Reporter* reporter = nullptr;
};

// Writes the run's metrics file, when asked for, with the status the run
// ends with; a usage error (status 1) writes none. Returns that status, or
// 2 when the file cannot be written.
int write_metrics(const RunEnd& end, int status) {
  if (!end.metrics || status == 1) return status;
  const RunSummary summary = end.reporter ? end.reporter->last_summary() : RunSummary{};
  const std::string text = metrics_text(end.path, summary, status, time(nullptr));
  if (write_metrics_file(end.metrics, text) == 0) return status;
  fprintf(stderr, "%s: cannot write the metrics file %s: %s\n", program_name,
          quote_name(end.metrics).c_str(), strerror(errno));
  return 2;
}

int run(int argc, char** argv, Reporter& reporter, RunEnd* end) {
  // An empty argument vector leaves the suite's default name in place.
  if (argc > 0 && argv[0]) set_program_name(argv[0]);
  std::set_new_handler(out_of_memory);
  install_stop_handlers();
  Options options;
  if (parse_options(argc, argv, &options) != 0) {
    print_try_help(program_name);
    return 1;
  }
  if (options.help) {
    print_usage(program_name, stdout);
    fputs(options_help_text(), stdout);
    return 0;
  }
  if (options.version) {
    printf("dunor_refresh %s\n", DUNOR_VERSION);
    return 0;
  }
  const int operands = argc - options.first_operand;
  if (operands != 1 && operands != 2) {
    print_usage(program_name);
    return 1;
  }
  if (options.check && operands == 2) {
    fprintf(stderr, "%s: --check takes no pass count\n", program_name);
    print_usage(program_name);
    return 1;
  }
  const char* path = argv[options.first_operand];
  int passes = 1;
  if (operands == 2) {
    const char* count = argv[options.first_operand + 1];
    passes = parse_passes(count);
    if (passes == 0) {
      fprintf(stderr, "%s: invalid pass count '%s' (must be 1, 2 or 3)\n", program_name, count);
      print_usage(program_name);
      return 1;
    }
  }
  end->metrics = options.metrics;
  end->path = path;
  reporter = Reporter(ReportOptions{options.json, options.quiet});
  end->reporter = &reporter;
  if (options.idle && enter_idle_io_class() != 0) {
    fprintf(stderr, "%s: cannot enter the idle I/O scheduling class: %s\n", program_name,
            strerror(errno));
    return 2;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    fprintf(stderr, "%s: cannot stat %s: %s\n", program_name, quote_name(path).c_str(),
            strerror(errno));
    return 2;
  }

  if (options.check) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refuse_type(path);
    return check_path(path, st, reporter);
  }

  const bool show_progress = options.progress == ProgressMode::ALWAYS ||
                             (options.progress == ProgressMode::AUTO && isatty(STDERR_FILENO));
  std::optional<ProgressLine> progress;
  if (show_progress)
    progress.emplace(stderr, isatty(STDERR_FILENO) != 0, RateLimiter::monotonic_seconds);
  reporter.set_progress(progress ? &*progress : nullptr);
  std::optional<RateLimiter> limiter;
  if (options.rate != 0) limiter.emplace(options.rate);
  MediumNotes notes;
  RefreshHooks hooks;
  hooks.progress = progress ? &*progress : nullptr;
  hooks.limiter = limiter ? &*limiter : nullptr;
  hooks.notes = &notes;
  RecordOptions record;
  record.records = !options.no_record;
  record.accept = options.accept;
  record.read_once = options.read_once;
  record.older_than = options.older_than;
  hooks.record = &record;
  hooks.without_lease = options.without_lease;
  hooks.reporter = &reporter;

  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return refresh_single_file(path, passes, st, hooks);
    case S_IFDIR:
      return refresh_directory(path, passes, hooks);
    default:
      return refuse_type(path);
  }
}

}  // namespace
}  // namespace dunor

int main(int argc, char** argv) {
  // Every line is out as soon as it is complete, even into a file or a
  // pipe, so that a run ended from outside has written the lines of every
  // file it finished. A reader that went away stops the run in order
  // (stop.h) rather than end it mid-walk without a word.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  dunor::Reporter reporter;
  dunor::RunEnd end;
  int status = dunor::run(argc, argv, reporter, &end);
  // Asked before standard output is closed: a lost reader shows there.
  const int signo = dunor::stop_signal();
  if (!dunor::close_stdout(signo == SIGPIPE)) status = 2;
  // The metrics say how the run ends, by a signal too.
  status = dunor::write_metrics(end, signo != 0 ? 128 + signo : status);
  // A stop signal ends the run as the signal would have, once the file in
  // hand is left in order.
  if (signo != 0) {
    dunor::end_by_signal(signo);
    status = 128 + signo;
  }
  return status;
}
