// Speed of the synthesiser at the default resolution: milliseconds per parameter set (all 19
// bands, one thread) and the projected wall time of 100,000 sets on two cores.
//   cbfit-synth-bench [sets] [ns nphi [outline [tables]]]   (default 40 Latin-hypercube sets, seed
//   99; default mesh; outline: projected or cell_ramp, see outline_treatment.h; tables: the folder
//   of the atmosphere tables, which selects the model-atmosphere physics of round 5, wd2003 with
//   power2/cs2022)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "generator.h"
#include "synth.h"

int main(int argc, char** argv) {
  using namespace cbfit::synth;
  using clock = std::chrono::steady_clock;
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 40;
  const auto t0 = clock::now();
  (void)IntensityTable::instance();
  const double table_s = std::chrono::duration<double>(clock::now() - t0).count();
  const auto pts = latin_hypercube(n, 99);
  SynthOptions opt;
  if (argc > 3) {
    opt.ns = std::atoi(argv[2]);
    opt.nphi = std::atoi(argv[3]);
  }
  if (argc > 4) {
    const auto treatment = parse_outline_treatment(argv[4]);
    if (!treatment) {
      std::fprintf(stderr, "cbfit-synth-bench: outline must be projected or cell_ramp, not '%s'\n", argv[4]);
      return 2;
    }
    opt.outline = *treatment;
  }
  if (argc > 5) {
    PhysicsOptions physics;
    physics.atmosphere = AtmosphereModel::wd2003;
    physics.ld_law = LimbDarkeningLaw::power2;
    physics.ld_table = LimbDarkeningTable::cs2022;
    physics.tables = argv[5];
    const auto t_atm = clock::now();
    opt.atmosphere = AtmosphereTable::load(physics);
    std::printf("atmosphere tables: %.0f ms (once per process)\n",
                1e3 * std::chrono::duration<double>(clock::now() - t_atm).count());
  }
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  const auto t1 = clock::now();
  const double c1 = cpu_now();
  double sink = 0;
  for (const auto& x : pts) sink += synthesize(from_array(x), standard_bands(), opt).flux[0][0];
  const double per_set_ms = 1e3 * std::chrono::duration<double>(clock::now() - t1).count() / static_cast<double>(n);
  const double cpu_ms = 1e3 * (cpu_now() - c1) / static_cast<double>(n);
  const double hours = 1e5 * per_set_ms / 1e3 / 2 / 3600;
  const double cpu_hours = 1e5 * cpu_ms / 1e3 / 2 / 3600;
  std::printf("intensity tables: %.0f ms (once per process)\n", 1e3 * table_s);
  std::printf(
      "synthesize, 19 bands, mesh %d x %d, outline %s, physics %s: %.1f ms per set wall, %.1f ms CPU (%zu sets, "
      "one thread)\n",
      opt.ns, opt.nphi, outline_treatment_name(opt.outline), opt.atmosphere ? "round5" : "grey", per_set_ms, cpu_ms, n);
  std::printf("projected 100,000 sets on 2 cores: %.2f h wall at this load, %.2f h on two idle cores\n", hours,
              cpu_hours);
  std::printf("(hardware threads here: %u; checksum %.6f)\n", std::thread::hardware_concurrency(), sink);
  return 0;
}
