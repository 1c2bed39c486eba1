/*
 * Checks the lookup that turns a colour name or a "#rrggbb" string into red, green and blue from 0
 * to 255. Hex digits may mix cases: "#1a2B3c" is 26, 43, 60. Text it cannot resolve raises an
 * exception and yields no fallback colour.
 */
#include "plotting/colors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace cbfit {
namespace {

TEST(CssColor, BandPaletteAndBlackAreKnown) {
  const std::pair<const char*, Rgb> cases[] = {
      {"royalblue", {65, 105, 225}}, {"darkorange", {255, 140, 0}}, {"forestgreen", {34, 139, 34}},
      {"crimson", {220, 20, 60}},    {"purple", {128, 0, 128}},     {"gold", {255, 215, 0}},
      {"teal", {0, 128, 128}},       {"pink", {255, 192, 203}},     {"brown", {165, 42, 42}},
      {"gray", {128, 128, 128}},     {"black", {0, 0, 0}},          {"#1a2B3c", {26, 43, 60}},
  };
  for (const auto& [name, rgb] : cases) EXPECT_EQ(css_color(name), rgb) << name;
}

TEST(CssColor, UnknownNameIsRejectedByName) {
  // Covers an empty name, an unknown one, five hex digits, a digit that is not hex, and a trailing
  // space, which is not trimmed away.
  for (const char* bad : {"", "bleu", "#12345", "#12345g", "RoyalBlue "}) {
    try {
      css_color(bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const std::invalid_argument& e) {
      // The message must quote the rejected text, so that even an empty name or a stray space can
      // be seen in it.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + bad + "\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace cbfit
