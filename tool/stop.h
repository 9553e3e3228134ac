// Signals that end a run in good order. SIGINT, SIGTERM and SIGHUP do not
// kill the tool in the middle of a write: they are recorded, the refresh
// finishes the piece it is writing, puts back what its writes took from the
// file (times, set-user-ID and set-group-ID bits, file capabilities),
// releases its lease and stops; a walk stops before its next entry and
// prints its summary; the run ends with status 128 + the signal's number.
#pragma once

namespace dunor {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP, and for SIGIO,
// which the kernel sends when another process breaks the refresh's lease
// (its default action would end the process; the refresh asks the lease
// itself whether it still holds).
void install_stop_handlers();

// The first of SIGINT, SIGTERM and SIGHUP received since the handlers were
// installed, or 0.
int stop_signal();

}  // namespace dunor
