/*
 * Keeps warnings in call order, with or without printing them first.
 */
#include "util/warning_log.h"

#include <ostream>
#include <utility>

namespace cbfit {

void WarningLog::warn(std::string source, std::string message) {
  *stream_ << message << '\n' << std::flush;
  // Moved only after printing, since a moved-from string has unspecified content.
  record(std::move(source), std::move(message));
}

void WarningLog::record(std::string source, std::string message) {
  entries_.push_back({std::move(source), std::move(message)});
}

}  // namespace cbfit
