// What the command line's options add to a refresh, for the refresh and
// the walk to reach without globals: the progress line, the rate cap, the
// walk's once-per-file-system notes, what to do with records and with a
// file that cannot be leased, where results go. A null member is not in
// use.
#pragma once

#include "medium.h"
#include "progress.h"
#include "report.h"
#include "throttle.h"

namespace dunor {

// What a refresh does with the file's record (record.h) and with its
// first read.
struct RecordOptions {
  bool records = true;       // read the record, compare, write a new one (--no-record: false)
  bool accept = false;       // --accept: refresh a file that mismatches its record anyway
  bool read_once = false;    // --read-once: a window without a record to match is read once
  long long older_than = 0;  // --older-than=DAYS; 0: every file is due
};

struct RefreshHooks {
  ProgressLine* progress = nullptr;       // draws while bytes move; clear() before every line
  RateLimiter* limiter = nullptr;         // account() after every read and write
  MediumNotes* notes = nullptr;           // a walk: note_for() before each regular file
  const RecordOptions* record = nullptr;  // null: no records, one read (as --no-record)
  // --without-lease: a file that cannot be leased is refreshed with the
  // checks alone (after a note) rather than refused.
  bool without_lease = false;
  // Where the run's results are printed: the human lines or JSON (null:
  // the human lines, as a Reporter of default options prints them).
  Reporter* reporter = nullptr;
  // What happened to the file in hand: filled by its refresh, for the
  // caller to report; its first diagnostic is kept in it as printed.
  FileOutcome* outcome = nullptr;
};

// After each read or write of `bytes` in a refresh: the progress line
// counts them and the cap waits as it must. Either hook may be absent.
inline void hooks_moved(const RefreshHooks& hooks, uint64_t bytes) {
  if (hooks.progress) hooks.progress->add_bytes(bytes);
  if (hooks.limiter) hooks.limiter->account(bytes);
}

// Before any line on standard output or standard error.
inline void hooks_before_line(const RefreshHooks& hooks) {
  if (hooks.progress) hooks.progress->clear();
}

}  // namespace dunor
