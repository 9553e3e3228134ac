#pragma once

#include <string>

namespace dunor::parallel_test {

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs command through the shell; its standard output and error captured.
RunResult run_shell(const std::string& command);

}  // namespace dunor::parallel_test
