/*
 * Validates UTF-8, cuts text into lines and trims white space, all without copying the text. The
 * returned views point into the caller's buffer, which must outlive them. The trimming decodes
 * without checking, so text has to pass the validation first.
 */
#include "inputs/utf8.h"

#include <array>
#include <cstdint>

namespace cbfit {
namespace {

// Decodes the code point at text[i] of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The mask drops the length bits of the lead byte: for 0xC2 0xA0, len is 2, 0xC2 & 0x1F gives 2,
  // and (2 << 6) | 0x20 gives U+00A0.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, len};
}

bool is_unicode_space(char32_t c) noexcept {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  if (c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
    return true;
  return c >= 0x2000 && c <= 0x200A;
}

// Start of the code point that ends just before position `end`.
std::size_t previous_start(std::string_view text, std::size_t end) noexcept {
  // Needs end > 0. Continuation bytes have the form 10xxxxxx, so stepping back over them lands on
  // the lead byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      min = 0x10000;
    } else {
      // A stray continuation byte, 0xC0 or 0xC1 (which could only start an overlong form), or a
      // lead above 0xF4.
      return i;
    }
    if (i + len > text.size()) return i;
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the byte patterns let through: E0 80 80 decodes to 0, below 0x800, and ED A0 80
    // to the surrogate U+D800. The offset returned is that of the lead byte, even when a later
    // byte is at fault.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A final line end adds no empty line: "a\n" gives one line and "a\n\nb" gives three.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view strip_unicode_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps text made only of white space from being trimmed twice; it gives an
  // empty view.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (!is_unicode_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace cbfit
