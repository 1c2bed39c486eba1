/*
 * Replaces an output file by clearing any symbolic link at its name before the text is written.
 */
#include "prepare/output_files.h"

#include <string>

#include "util/errors.h"
#include "util/text_files.h"

namespace cbfit::prepare {

void unlink_if_link(const std::filesystem::path& path) {
  std::error_code ec;
  // A failed status query also reads as "not a link", so the function returns without throwing.
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return;
  if (!std::filesystem::remove(path, ec) || ec)
    throw OutputError(path.string() + ": a symbolic link stands at this output's name and cannot be removed (" +
                      ec.message() + ")");
}

void write_output(const std::filesystem::path& path, std::string_view content) {
  unlink_if_link(path);
  write_text_file(path, content);
}

}  // namespace cbfit::prepare
