/*
 * Loads the whole file into memory, checks the ELF identification bytes, then walks the section
 * headers to the dynamic section and follows its link to the string table that holds the path
 * texts. Fixed-size structures are copied out through a bounds-checked read, so a truncated file
 * ends in an exception. The results carry a flag beside each list, which tells a missing tag from
 * one with an empty path.
 */
#pragma once
// Test support: the library search paths (DT_RUNPATH and DT_RPATH) recorded in the dynamic section
// of a 64-bit little-endian ELF file, read straight from the file without any tool.
#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace cbfit::testing {

struct ElfSearchPaths {
  bool has_runpath = false;
  bool has_rpath = false;
  std::vector<std::string> runpath;  // the entries, split at ':' (empty entries kept)
  std::vector<std::string> rpath;
};

namespace detail {

template <class T>
T read_at(const std::string& bytes, std::size_t offset) {
  // The offset is compared first so that the unsigned subtraction cannot wrap around.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) throw std::runtime_error("ELF file truncated");
  T value;
  // Copied rather than cast, because the offset need not be aligned for T.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

inline std::vector<std::string> split_entries(const std::string& text) {
  std::vector<std::string> entries;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t colon = text.find(':', begin);
    // For the last piece colon is npos, and the oversized length makes substr stop at the end of
    // the text. "a::b" gives "a", "" and "b", and an empty text gives one empty entry.
    entries.push_back(text.substr(begin, colon - begin));
    if (colon == std::string::npos) return entries;
    begin = colon + 1;
  }
}

}  // namespace detail

// Throws std::runtime_error when the file is not a 64-bit little-endian ELF file or is cut short.
inline ElfSearchPaths read_elf_search_paths(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto header = detail::read_at<Elf64_Ehdr>(bytes, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB)
    throw std::runtime_error(file.string() + " is not a 64-bit little-endian ELF file");
  const auto section = [&](std::size_t i) {
    // Steps by the entry size the header records, not by sizeof(Elf64_Shdr).
    return detail::read_at<Elf64_Shdr>(bytes, header.e_shoff + i * header.e_shentsize);
  };
  ElfSearchPaths paths;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    // For a dynamic section, sh_link is the section index of its string table.
    const Elf64_Shdr strings = section(dynamic.sh_link);
    const auto text_at = [&](std::size_t offset) {
      const std::size_t start = strings.sh_offset + offset;
      if (start >= bytes.size()) throw std::runtime_error("ELF string offset out of range");
      // Reads up to the next NUL. The terminator of bytes itself ends the text at the latest.
      return std::string(bytes.c_str() + start);
    };
    for (std::size_t e = 0; e < dynamic.sh_size / sizeof(Elf64_Dyn); ++e) {
      const auto entry = detail::read_at<Elf64_Dyn>(bytes, dynamic.sh_offset + e * sizeof(Elf64_Dyn));
      // DT_NULL marks the end of the array, and slots after it may be padding.
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_RUNPATH) {
        paths.has_runpath = true;
        paths.runpath = detail::split_entries(text_at(entry.d_un.d_val));
      } else if (entry.d_tag == DT_RPATH) {
        paths.has_rpath = true;
        paths.rpath = detail::split_entries(text_at(entry.d_un.d_val));
      }
    }
  }
  return paths;
}

}  // namespace cbfit::testing
