#include "stop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>

namespace dunor {
namespace {

// Written by the handler, read by the refresh, the check and the walk
// between their pieces of work; set to SIGPIPE by stop_signal itself.
volatile sig_atomic_t received = 0;
// Set by the SIGPIPE handler: some write met a pipe or socket without a
// reader (standard output's or standard error's).
volatile sig_atomic_t pipe_broken = 0;

void record(int signo) {
  if (received == 0) received = signo;
}

void note_pipe(int) {
  pipe_broken = 1;
}

void ignore(int) {}

void handle(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // File calls carry on after the handler: a piece is always finished.
  action.sa_flags = SA_RESTART;
  (void)sigaction(signo, &action, nullptr);
}

bool ignored(int signo) {
  struct sigaction now {};
  return sigaction(signo, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// Whether standard output is the stream that lost its reader: it shows a
// write error and is a pipe or a socket, the only files that fail a write
// with EPIPE.
bool stdout_lost_reader() {
  if (!ferror(stdout)) return false;
  struct stat st;
  return ::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

void install_stop_handlers() {
  for (int signo : {SIGINT, SIGTERM, SIGHUP})
    if (!ignored(signo)) handle(signo, record);
  handle(SIGPIPE, note_pipe);
  handle(SIGIO, ignore);
}

int stop_signal() {
  if (received == 0 && pipe_broken && stdout_lost_reader()) received = SIGPIPE;
  return received;
}

void end_by_signal(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signo, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
  (void)raise(signo);
}

}  // namespace dunor
