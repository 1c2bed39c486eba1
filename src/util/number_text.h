#pragma once
// Numbers as text in every output table and console list: the shortest decimal text that reads
// back as the same double (std::to_chars), a not-a-number value as an empty field.
#include <span>
#include <string>
#include <string_view>

namespace cbfit {

// Appends the shortest round-trip text of `value` ("" for NaN; "inf"/"-inf" for infinities).
void append_number(std::string& out, double value);
[[nodiscard]] std::string number_text(double value);
// A console list of numbers: "[" + the values joined by `separator` + "]", each as number_text
// writes it, except that NaN reads "nan" (a list must not lose a position).
[[nodiscard]] std::string bracketed_list(std::span<const double> values, std::string_view separator);
// Fixed-point text with `decimals` digits after the point, rounded (printf's %.Nf).
[[nodiscard]] std::string fixed_text(double value, int decimals);

}  // namespace cbfit
