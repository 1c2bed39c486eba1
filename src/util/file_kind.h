#pragma once
// What a path names, in words for error messages ("is a folder", "is a FIFO (named pipe)", ...),
// for the places that accept only regular files. Symbolic links are followed. Pure apart from
// one stat call; safe from any thread; never throws.
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace cbfit {

// "does not exist", "is a dangling symbolic link", "is a folder", "is a FIFO (named pipe)",
// "is a character device", "is a block device", "is a socket", "is a regular file", or
// "cannot be examined (<system reason>)".
[[nodiscard]] std::string file_kind_text(const std::filesystem::path& path);
// The same words for a file mode from stat/fstat.
[[nodiscard]] std::string file_kind_text(mode_t mode);

}  // namespace cbfit
