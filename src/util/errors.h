#pragma once
// Error types of cbfit. Every failure that ends a run is an exception derived from
// std::runtime_error whose what() is the whole message shown to the user: it names the file and,
// where it applies, the line, the column or the key.
#include <stdexcept>
#include <string>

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

// An output file that cannot be written.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace cbfit
