/*
 * Formats doubles for tables and console lists, in shortest round-trip or fixed-point form.
 */
#include "util/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace cbfit {

void append_number(std::string& out, double value) {
  if (std::isnan(value)) return;
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

std::string number_text(double value) {
  std::string s;
  append_number(s, value);
  return s;
}

std::string bracketed_list(std::span<const double> values, std::string_view separator) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += separator;
    if (std::isnan(values[i])) {
      s += "nan";
    } else {
      append_number(s, values[i]);
    }
  }
  return s + "]";
}

std::string fixed_text(double value, int decimals) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  if (n < 0) return {};
  // snprintf returns the length needed, without the terminator. 1e100 with 2 decimals needs 104
  // characters, so it is printed again into a string of 105, whose last character, the terminator,
  // is then dropped.
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  big.pop_back();
  return big;
}

}  // namespace cbfit
