/*
 * Puts into words what a path names, by classifying the mode that stat reports and explaining
 * separately why stat failed.
 */
#include "util/file_kind.h"

#include <cerrno>
#include <cstring>

namespace cbfit {

std::string file_kind_text(mode_t mode) {
  if (S_ISREG(mode)) return "is a regular file";
  if (S_ISDIR(mode)) return "is a folder";
  if (S_ISFIFO(mode)) return "is a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  if (S_ISSOCK(mode)) return "is a socket";
  // Only a mode from lstat can match here, since stat follows links.
  if (S_ISLNK(mode)) return "is a symbolic link";
  return "is not a regular file";
}

std::string file_kind_text(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return file_kind_text(info.st_mode);
  // Saved at once, because the lstat below may overwrite errno.
  const int error = errno;
  if (error == ENOENT) {
    // For a link whose target is gone stat also reports ENOENT; lstat looks at the link itself and
    // tells the two cases apart.
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return "is a dangling symbolic link";
    return "does not exist";
  }
  return std::string("cannot be examined (") + std::strerror(error) + ")";
}

}  // namespace cbfit
