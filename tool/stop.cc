#include "stop.h"

#include <signal.h>

#include <csignal>
#include <initializer_list>

namespace dunor {
namespace {

// Written only by the handler, read by the refresh and the walk between
// their pieces of work.
volatile sig_atomic_t received = 0;

void record(int signo) {
  if (received == 0) received = signo;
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

}  // namespace

void install_stop_handlers() {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) handle(signo, record);
  handle(SIGIO, ignore);
}

int stop_signal() {
  return received;
}

}  // namespace dunor
