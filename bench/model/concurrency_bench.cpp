// Concurrent single-row runs of one light-curve session (10 -> 256 -> 256 -> 256 -> 100): one
// thread, then two threads on one session with and without the CPU memory arena, then two threads
// with one session each. Prints runs per second for each, the figures behind the session settings.
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/bench_problem.h"

namespace {

double runs_per_second(const std::vector<const cbfit::ModelSession*>& per_thread, std::size_t runs_each) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (const cbfit::ModelSession* s : per_thread)
    threads.emplace_back([s, runs_each] {
      cbfit::RowRunner runner(*s);
      const std::array<double, 10> x{0.4, 0.9, 0.8, 1, 0.4, 0.5, 0.3, 0.3, 0.9, 0.2};
      for (std::size_t i = 0; i < runs_each; ++i) runner.run(x);
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(per_thread.size() * runs_each) / seconds;
}

}  // namespace

int main() {
  using namespace cbfit;
  const auto file = bench::realistic_models() / "SDSS_g_lc.onnx";
  const std::size_t n = 20000;
  for (const int intra : {0, 1})
    for (const bool arena : {true, false}) {
      const SessionSettings settings{arena, intra};
      const ModelSession a(file, make_session_options(settings), ModelKind::light_curve);
      const ModelSession b(file, make_session_options(settings), ModelKind::light_curve);
      std::printf(
          "intra-op %s, arena %-3s: 1 thread %7.0f runs/s; 2 threads, one session %7.0f runs/s; "
          "2 threads, a session each %7.0f runs/s\n",
          intra ? "1      " : "default", arena ? "on" : "off", runs_per_second({&a}, n), runs_per_second({&a, &a}, n),
          runs_per_second({&a, &b}, n));
    }
  return 0;
}
