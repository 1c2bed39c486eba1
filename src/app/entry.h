#pragma once
// The program entry: one complete fit in the working directory, from "Program Start" in the run
// log to the three closing lines on standard output.
//
// Returns the process exit status: 0 after a complete run; 1 when a failure ended it, after the
// failure has been reported on `err`. "Program Finish" is logged only after a complete run.
#include <iosfwd>

namespace cbfit {

int run_program(std::ostream& out, std::ostream& err);

}  // namespace cbfit
