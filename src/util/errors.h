#pragma once
// The error policy of cbfit.
//
// - A problem the user can fix raises one of the three types below, chosen by its cause: bad or
//   missing input (InputError), a surrogate model (ModelError), an output that cannot be written
//   or read back (OutputError). A file the program wrote itself and reads back (the chain stores,
//   the sample table) is an output: a failure to read it is an OutputError, not an InputError.
// - A programming error raises the std::logic_error family (std::invalid_argument for a bad
//   argument); the entry prints it, like anything else unexpected, as "internal error: ...".
// - what() is the whole message shown to the user. It names the place first, as
//   `<file>[, line L][, column "C"][: key "K"]`, then says what is wrong; error_place and
//   key_place below write that place.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cbfit {

// Bad or missing input: a settings key, a table, a cell, a folder.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A surrogate model that is missing, does not honour its contract, or fails to run.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An output file that cannot be written, or that the program cannot read back.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `<file>[, line L][, column "C"]`: a place in a table.
[[nodiscard]] inline std::string error_place(std::string_view file, std::optional<std::size_t> line = std::nullopt,
                                             std::string_view column = {}) {
  std::string place(file);
  if (line) place += ", line " + std::to_string(*line);
  if (!column.empty()) place.append(", column \"").append(column).append("\"");
  return place;
}

// `<file>: key "K"`: a key of a settings file.
[[nodiscard]] inline std::string key_place(std::string_view file, std::string_view key) {
  return std::string(file).append(": key \"").append(key).append("\"");
}

}  // namespace cbfit
