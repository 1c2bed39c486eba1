#pragma once
// One run per working folder: an exclusive lock on the folder itself (flock on its directory),
// held from before the run deletes or writes anything until it ends. Nothing is created for it,
// and the operating system drops the lock when the process ends, however it ends.
//
// Ownership: a FolderLock owns its descriptor and releases the lock on destruction.
// Errors: OutputError when another process holds the lock (the second run fails at once and
// leaves everything alone) or the folder cannot be opened or locked, naming the folder and reason.
#include <filesystem>

namespace cbfit {

class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder = ".");
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  int fd_ = -1;
};

}  // namespace cbfit
