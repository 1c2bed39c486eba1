#pragma once
// Colours named as in CSS, for the plotting layer.
#include <string_view>

namespace cbfit {

// An opaque colour, each channel 0..255.
struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The colour of a CSS colour keyword (lower case, e.g. "royalblue", "gray" or "grey") or of a
// "#rrggbb" text. Throws std::invalid_argument naming the text when it is neither.
Rgb css_color(std::string_view name);

}  // namespace cbfit
