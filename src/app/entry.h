#pragma once
// The program entry: one complete fit in the working directory, from "Program Start" in the run
// log to the three closing lines on standard output.
//
// Returns the process exit status: 0 after a complete run; 1 when a failure ended it, after the
// failure has been reported on `err`. "Program Finish" is logged only after a complete run.
// The working folder is locked first (app/folder_lock.h): a second run in it fails at once.
#include <exception>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace cbfit {

int run_program(std::ostream& out, std::ostream& err);

// The command line. No arguments: run_program. "--help" or "-h" prints the usage on `out`,
// "--version" the line "cbfit <version>"; both return 0 and touch nothing in the working folder.
// Any other argument prints "cbfit: error: unknown argument "<arg>"" and the usage on `err` and
// returns 2, also touching nothing.
int run_command(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);

// This program's version, e.g. "0.1.0".
[[nodiscard]] std::string_view cbfit_version() noexcept;

// The message for a failure that ended the run: the text of our own errors as it is; anything
// else (std::bad_alloc included) as "internal error: <what> while <doing>".
[[nodiscard]] std::string failure_message(const std::exception_ptr& failure, std::string_view doing);

}  // namespace cbfit
