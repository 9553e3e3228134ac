// --rate in practice: how long moving N MiB takes under a cap of R MB/s,
// beside the time the rate implies (bytes / rate), in the same run:
//   limiter  the rate cap alone, driving real writes of the file (pwrite
//            in the pieces the cap asks for, then fsync), as the refresh
//            loop drives it; and the same writes without a cap
//   tool     dunor_refresh --rate=R on the file, one pass: it moves the
//            file three times (read, write, verification read)
// A ratio near 1 means the cap holds the rate; well below 1, that the
// bytes were not held back.
//
//   rate_bench [--size-mib=N] [--rate=R] [--dir=D]
// N defaults to 256, R to 50; D to $TMPDIR, else /var/tmp.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "throttle.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes `size` bytes over the file in the pieces `limiter` allows,
// accounting each; returns the seconds taken.
double write_through(const std::string& path, size_t size, dunor::RateLimiter* limiter) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) {
    perror(path.c_str());
    exit(1);
  }
  std::vector<char> piece(size_t{8} << 20, 'r');
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < size;) {
    const size_t n = limiter->call_bytes(std::min(piece.size(), size - done));
    if (pwrite(fd, piece.data(), n, static_cast<off_t>(done)) != static_cast<ssize_t>(n)) {
      perror("pwrite");
      exit(1);
    }
    limiter->account(n);
    done += n;
  }
  fsync(fd);
  close(fd);
  return seconds_since(start);
}

double run_tool(const std::string& path, double rate_mb) {
  char rate[64];
  snprintf(rate, sizeof rate, "--rate=%g", rate_mb);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(DUNOR_REFRESH_BIN, "dunor_refresh", rate, path.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "dunor_refresh failed\n");
    exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  size_t size_mib = 256;
  double rate_mb = 50;
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/var/tmp";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--size-mib=", 11) == 0)
      size_mib = strtoul(argv[i] + 11, nullptr, 10);
    else if (strncmp(argv[i], "--rate=", 7) == 0)
      rate_mb = strtod(argv[i] + 7, nullptr);
    else if (strncmp(argv[i], "--dir=", 6) == 0)
      dir = argv[i] + 6;
  }
  const size_t size = size_mib << 20;
  const uint64_t rate = static_cast<uint64_t>(rate_mb * 1e6);
  const std::string path = dir + "/rate_bench." + std::to_string(getpid());

  dunor::RateLimiter none(0);
  const double free_run = write_through(path, size, &none);
  dunor::RateLimiter capped(rate);
  const double capped_run = write_through(path, size, &capped);
  const double implied = static_cast<double>(size) / static_cast<double>(rate);
  printf("limiter: %zu MiB at %g MB/s: %.2f s, implied %.2f s, ratio %.3f (uncapped %.2f s)\n",
         size_mib, rate_mb, capped_run, implied, capped_run / implied, free_run);

  const double tool_run = run_tool(path, rate_mb);
  const double tool_implied = 3 * implied;
  printf("tool:    %zu MiB, 1 pass, at %g MB/s: %.2f s, implied %.2f s, ratio %.3f\n", size_mib,
         rate_mb, tool_run, tool_implied, tool_run / tool_implied);
  unlink(path.c_str());
  return 0;
}
