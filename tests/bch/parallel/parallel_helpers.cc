// Helpers of the parallel back end's tests: running a program as a user
// meets it, with its streams and status.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "parallel_helpers.h"

namespace dunor::parallel_test {

namespace {
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
}  // namespace

RunResult run_shell(const std::string& command) {
  char dir[] = "/tmp/dunor-parallel-XXXXXX";
  RunResult r;
  if (!mkdtemp(dir)) return r;
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  const std::string line = command + " >" + out + " 2>" + err;
  int st = system(line.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  r.out = slurp(out);
  r.err = slurp(err);
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir);
  return r;
}

}  // namespace dunor::parallel_test
