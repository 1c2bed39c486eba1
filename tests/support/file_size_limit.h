#pragma once
// Test support: a full disk, as the process sees it. While a FileSizeLimit lives, no file of the
// process may grow beyond `bytes` (RLIMIT_FSIZE): a write that would is refused with EFBIG
// ("File too large"), as a full disk refuses one with ENOSPC; SIGXFSZ is ignored meanwhile so that
// the write fails instead of ending the process. The previous limit and signal action come back
// on destruction. Process-wide: use it only in tests that write no other files meanwhile.
#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace cbfit::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

}  // namespace cbfit::testing
