#pragma once
// Small UTF-8 text helpers for the readers.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace cbfit {

// Byte offset of the first byte that breaks strict UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF included), or nullopt for valid text.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept;

// Lines of the text, split at "\n", "\r\n" or a lone "\r"; the line ends are not included.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Removes leading and trailing Unicode white space (the characters Unicode marks White_Space,
// plus the separators U+001C..U+001F). The byte-order mark U+FEFF is not white space. The text
// must be valid UTF-8.
[[nodiscard]] std::string_view strip_unicode_space(std::string_view text) noexcept;

}  // namespace cbfit
