/*
 * Turns a colour's text into its three channel values, trying a fixed table of names first and the
 * hexadecimal form second. Names match exactly, so "Gray" is rejected, while hex digits may be in
 * either case. Text that fits neither form ends in an exception, not a default colour.
 */
#include "plotting/colors.h"

#include <array>
#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>

namespace cbfit {
namespace {

// The size must follow the entries: too small does not compile, too large leaves blank entries
// that an empty name would match.
constexpr std::array<std::pair<std::string_view, Rgb>, 46> kNamed{{
    {"black", {0, 0, 0}},          {"white", {255, 255, 255}},     {"royalblue", {65, 105, 225}},
    {"darkorange", {255, 140, 0}}, {"forestgreen", {34, 139, 34}}, {"crimson", {220, 20, 60}},
    {"purple", {128, 0, 128}},     {"gold", {255, 215, 0}},        {"teal", {0, 128, 128}},
    {"pink", {255, 192, 203}},     {"brown", {165, 42, 42}},       {"gray", {128, 128, 128}},
    {"grey", {128, 128, 128}},     {"red", {255, 0, 0}},           {"green", {0, 128, 0}},
    {"blue", {0, 0, 255}},         {"orange", {255, 165, 0}},      {"navy", {0, 0, 128}},
    {"magenta", {255, 0, 255}},    {"fuchsia", {255, 0, 255}},     {"cyan", {0, 255, 255}},
    {"aqua", {0, 255, 255}},       {"olive", {128, 128, 0}},       {"maroon", {128, 0, 0}},
    {"darkgreen", {0, 100, 0}},    {"darkblue", {0, 0, 139}},      {"darkred", {139, 0, 0}},
    {"steelblue", {70, 130, 180}}, {"lightgray", {211, 211, 211}}, {"lightgrey", {211, 211, 211}},
    {"silver", {192, 192, 192}},   {"yellow", {255, 255, 0}},      {"lime", {0, 255, 0}},
    {"indigo", {75, 0, 130}},      {"violet", {238, 130, 238}},    {"tomato", {255, 99, 71}},
    {"salmon", {250, 128, 114}},   {"skyblue", {135, 206, 235}},   {"chocolate", {210, 105, 30}},
    {"coral", {255, 127, 80}},     {"darkgray", {169, 169, 169}},  {"darkgrey", {169, 169, 169}},
    {"dimgray", {105, 105, 105}},  {"slategray", {112, 128, 144}}, {"orchid", {218, 112, 214}},
    {"turquoise", {64, 224, 208}},
}};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

}  // namespace

Rgb css_color(std::string_view name) {
  for (const auto& [key, rgb] : kNamed) {
    if (key == name) return rgb;
  }
  // The length test comes first, so name[0] and name[i + 1] below stay in range.
  if (name.size() == 7 && name[0] == '#') {
    std::array<int, 6> d{};
    bool ok = true;
    for (std::size_t i = 0; i < 6; ++i) {
      d[i] = hex_digit(name[i + 1]);
      ok = ok && d[i] >= 0;
    }
    // Each pair of digits makes one channel: "#4682b4" gives 4*16+6 = 70, 8*16+2 = 130 and 11*16+4
    // = 180.
    if (ok) return Rgb{d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
  }
  throw std::invalid_argument("unknown colour \"" + std::string(name) + "\"");
}

}  // namespace cbfit
