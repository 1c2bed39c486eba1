#pragma once
// Test support: the message of the error that a piece of code throws, for tests that check exact
// messages.
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "util/errors.h"

namespace cbfit::testing {

// Runs `f` and returns the message of the InputError it throws. Any other exception, or none,
// fails the test and gives an empty message.
template <typename F>
std::string input_error_of(F&& f) {
  try {
    f();
  } catch (const InputError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected InputError, got: " << e.what();
    return {};
  }
  ADD_FAILURE() << "expected InputError, nothing was thrown";
  return {};
}

}  // namespace cbfit::testing
