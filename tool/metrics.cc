// The metrics file: its text, and its replacement in one rename.
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/guard.h"

namespace dunor {
namespace {

// Both strings go into the output as they are, unescaped, so a help text must hold no newline or
// backslash. The struct only borrows them; the callers here pass string literals.
struct Metric {
  const char* name;
  const char* help;
};

// Appends one gauge as three lines: HELP, TYPE and the sample. `label` must already have been
// through metrics_label_value, because it is put between the quotes unchanged.
void add_metric(std::string& out, const Metric& m, const std::string& label,
                unsigned long long value) {
  out += "# HELP ";
  out += m.name;
  out += ' ';
  out += m.help;
  out += "\n# TYPE ";
  out += m.name;
  out += " gauge\n";
  out += m.name;
  out += "{path=\"" + label + "\"} " + std::to_string(value) + "\n";
}

// Writes all of `text` to `fd`. Returns 0, or -1 with errno.
int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write has moved nothing, so `done` stays put and the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for the caller to report.
      if (n == 0) errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The directory that holds `file`, for its sync after the rename.
std::string directory_of(const std::string& file) {
  // For example, "/srv/m.prom" gives "/srv", "/m.prom" gives "/" and a bare "m.prom" gives ".".
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// Writes, syncs and closes the temporary. Returns 0, or -1 with errno.
int fill_temporary(const char* temporary, const std::string& text) {
  FdGuard fd(::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return -1;
  // Readable by the collector, whatever the umask.
  if (::fchmod(fd.get(), 0644) != 0 || write_all(fd.get(), text) != 0 || ::fsync(fd.get()) != 0)
    return -1;
  // Closed by hand because a failed close must count as a failed write; release() keeps the guard
  // from closing the descriptor again.
  return ::close(fd.release()) == 0 ? 0 : -1;
}

}  // namespace

std::string metrics_label_value(const std::string& value) {
  std::string out;
  // Escaping in a single pass keeps the added backslashes from being escaped themselves: a"b
  // becomes a\"b.
  for (const char c : utf8_sanitized(value)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metrics_text(const char* path, const RunSummary& s, int exit_status, time_t now) {
  const std::string label = metrics_label_value(path);
  std::string out;
  add_metric(out,
             {"dunor_refresh_last_run_timestamp_seconds",
              "When the last run ended, in seconds since 1970-01-01 00:00:00 UTC."},
             label, static_cast<unsigned long long>(now));
  // `s.files` counts for one of two gauges, depending on the mode: with 12 files, a --check run
  // reports refreshed 0 and checked 12, any other run refreshed 12 and checked 0. Both are written
  // each time.
  add_metric(out,
             {"dunor_refresh_files_refreshed", "Files refreshed and verified by the last run."},
             label, s.checking ? 0 : s.files);
  add_metric(out,
             {"dunor_refresh_files_checked",
              "Files checked against their records by the last run (--check)."},
             label, s.checking ? s.files : 0);
  add_metric(
      out,
      {"dunor_refresh_files_failed", "Files, entries and directories that failed in the last run."},
      label, s.failed);
  add_metric(out,
             {"dunor_refresh_files_skipped",
              "Entries skipped by the last run (links, special files, files not due, ...)."},
             label, s.skipped);
  add_metric(out,
             {"dunor_refresh_bytes", "Bytes of the files the last run refreshed (or checked)."},
             label, s.bytes);
  add_metric(out,
             {"dunor_refresh_silent_changes",
              "Files the last run found changed since their record without being modified."},
             label, s.silent_changes);
  add_metric(out, {"dunor_refresh_exit_status", "The exit status of the last run."}, label,
             static_cast<unsigned long long>(exit_status));
  return out;
}

int write_metrics_file(const char* file, const std::string& text) {
  const std::string temporary = std::string(file) + ".tmp";
  // The rename is reached only once the text is synced and closed, so `file` never gets a partly
  // written replacement.
  if (fill_temporary(temporary.c_str(), text) != 0 || ::rename(temporary.c_str(), file) != 0) {
    // Saved first, since the unlink may overwrite errno.
    const int err = errno;
    (void)::unlink(temporary.c_str());
    errno = err;
    return -1;
  }
  // The rename itself on the disk too; advice as far as the file is
  // concerned, which is whole either way.
  FdGuard dir(::open(directory_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place, so failing to open or sync the directory still returns 0.
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return 0;
}

}  // namespace dunor
