// Signals that end a run in good order. SIGINT, SIGTERM and SIGHUP do not
// kill the tool in the middle of a write: they are recorded, the refresh
// finishes the piece it is writing, puts back what its writes took from the
// file (times, set-user-ID and set-group-ID bits, file capabilities),
// releases its lease and stops; a check stops before its next read; a walk
// stops before its next entry and prints its summary. Then the process ends
// by the signal itself, so that the shell or script that started it sees
// it killed by that signal and stops too ($? reads 128 + the number).
//
// A stop signal that the parent set to be ignored stays ignored (nohup).
//
// A standard output whose reader went away (a pipe into `head -1`) stops
// the run the same way, as SIGPIPE: the kernel raises SIGPIPE in the write
// that fails with EPIPE, which is recorded like a stop signal; it counts as
// the loss of standard output once that stream shows the error. A failing
// write on standard error alone stops nothing.
#pragma once

namespace dunor {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (each one not
// ignored at the time), for SIGPIPE, and for SIGIO, which the kernel sends
// when another process breaks the refresh's lease (its default action would
// end the process; the refresh asks the lease itself whether it still
// holds).
void install_stop_handlers();

// The reason to stop: the first of SIGINT, SIGTERM and SIGHUP received
// since the handlers were installed, or SIGPIPE once a write to standard
// output failed for want of a reader; 0 while nothing asks the run to stop.
// Once nonzero it stays the same.
int stop_signal();

// Ends the process by `signo`: its default action restored, the signal
// unblocked and raised. Standard output must be closed first. Returns only
// if the signal does not end the process (then the caller exits with
// 128 + signo).
void end_by_signal(int signo);

}  // namespace dunor
