#pragma once
// Test support: runs a piece of code in a child process whose address space may grow by at most
// `headroom` bytes beyond what the process maps now (RLIMIT_AS), so that a test can show that
// some work needs memory in proportion to what it keeps rather than to its input. Returns true
// when `work` returned normally, false when it threw (std::bad_alloc included) or the child
// died. Address-sanitizer and thread-sanitizer builds reserve huge shadow mappings; there
// memory_limit_supported() is false and the test should be skipped.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace cbfit::testing {

constexpr bool memory_limit_supported() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

template <typename Work>
bool runs_within_memory(std::size_t headroom, Work&& work) {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const std::size_t mapped = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    rlimit limit{mapped + headroom, mapped + headroom};
    ::setrlimit(RLIMIT_AS, &limit);
    int status = 0;
    try {
      work();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace cbfit::testing
