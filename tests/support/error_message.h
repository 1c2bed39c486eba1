#pragma once
// Test support: the message of the error that a piece of code throws, for tests that check
// messages, and EXPECT_THROW_MSG, which checks one exactly.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

#include "util/errors.h"

namespace cbfit::testing {

// Runs `f` and returns the message of the `Error` it throws. Any other exception, or none, fails
// the test and gives an empty message.
template <typename Error, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected another error type, got: " << e.what();
    return {};
  }
  ADD_FAILURE() << "expected an error, nothing was thrown";
  return {};
}

// The message of the InputError that `f` throws (see error_of).
template <typename F>
std::string input_error_of(F&& f) {
  return error_of<InputError>(std::forward<F>(f));
}

}  // namespace cbfit::testing

// Expects `statement` to throw `error_type` with exactly `message`.
#define EXPECT_THROW_MSG(statement, error_type, message) \
  EXPECT_EQ(::cbfit::testing::error_of<error_type>([&] { statement; }), message)
