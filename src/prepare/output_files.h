#pragma once
// Writing prepare's outputs. An output is created anew, never written through what stands at its
// name: a symbolic link there (dangling or not) is removed first, so that the file that appears is
// the star folder's own and the link's target is left alone. The text itself goes through the
// project's text writer (util/text_files.h). Errors: OutputError naming the file.
#include <filesystem>
#include <string_view>

namespace cbfit::prepare {

// Removes a symbolic link at `path` (not its target); anything else stays.
void unlink_if_link(const std::filesystem::path& path);

// unlink_if_link, then write_text_file.
void write_output(const std::filesystem::path& path, std::string_view content);

}  // namespace cbfit::prepare
