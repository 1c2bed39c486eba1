/*
 * Takes a non-blocking exclusive flock through a descriptor that stays open as long as the object
 * lives.
 */
#include "app/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/errors.h"

namespace cbfit {

FolderLock::FolderLock(const std::filesystem::path& folder) {
  std::error_code ec;
  std::string name = std::filesystem::absolute(folder, ec).lexically_normal().string();
  // Normalising "/data/run/." leaves "/data/run/", cut here to "/data/run"; the root "/" stays
  // whole.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw OutputError("cannot open the working folder " + name + " to lock it: " + std::strerror(errno));
  int status = 0;
  // Only an interruption by a signal is retried; a lock held elsewhere ends the loop at once.
  while ((status = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (status != 0) {
    // Saved before close can overwrite errno; no destructor runs when a constructor throws, so the
    // descriptor is closed here.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK)
      throw OutputError("another cbfit run is working in the folder " + name +
                        "; nothing was changed. Wait for it to end, or run in another folder");
    throw OutputError("cannot lock the working folder " + name + ": " + std::strerror(error));
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace cbfit
