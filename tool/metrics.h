// The run's metrics for node_exporter's textfile collector: the counts of
// the run and its exit status in the Prometheus text format, one gauge a
// metric, each sample labelled with the path the run was given,
//
//   # HELP dunor_refresh_files_refreshed Files refreshed and verified by the last run.
//   # TYPE dunor_refresh_files_refreshed gauge
//   dunor_refresh_files_refreshed{path="/srv/archive"} 61234
//
// written so that a reader never sees a part of it: into FILE.tmp beside
// it, synced, then renamed over FILE in one step.
#pragma once

#include <ctime>
#include <string>

#include "report.h"

namespace dunor {

// `value` as a label value between the double quotes: backslash, double
// quote and newline escaped (\\ \" \n), a byte that is not valid UTF-8
// replaced by U+FFFD.
std::string metrics_label_value(const std::string& value);

// The text of the metrics of a run over `path` that ended at `now` with
// `exit_status`.
std::string metrics_text(const char* path, const RunSummary& summary, int exit_status, time_t now);

// Writes `text` to `file` atomically: `file` followed by ".tmp" is
// written (created or emptied, never through a symbolic link, mode 0644),
// synced and renamed over `file`, and the directory synced. Returns 0, or
// -1 with errno; the temporary is then removed and `file` is as it was.
int write_metrics_file(const char* file, const std::string& text);

}  // namespace dunor
