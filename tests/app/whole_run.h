#pragma once
// Test support for whole runs of the program: a small light-curve table and one run of the program
// in a scratch working directory, with its exit status and both streams.
#include <cmath>
#include <sstream>
#include <string>

#include "app/entry.h"
#include "support/temp_dir.h"

namespace cbfit::testing {

// 40 rows of a double-dipped curve around `level`, with err 0.01.
inline std::string light_curve_table(double level) {
  std::string s = "Phase,Flux,err\n";
  for (int i = 0; i < 40; ++i) {
    const double p = (i + 0.5) / 40.0;
    s += std::to_string(p) + "," + std::to_string(level - 0.02 * std::cos(4 * 3.14159 * p)) + ",0.01\n";
  }
  return s;
}

struct RunOutcome {
  int status;
  std::string out, err;
};

// Runs the program with `dir` as the working directory.
inline RunOutcome run_in(const TempDir& dir) {
  const WorkingDirectory cwd(dir.path());
  std::ostringstream out, err;
  const int status = run_program(out, err);
  return {status, out.str(), err.str()};
}

}  // namespace cbfit::testing
