// Memory needed to read one large light-curve table: writes a table of the given size (MiB,
// default 200) of realistic rows, reads it as a run does, and prints the growth of the process's
// peak resident size against the file size.
//   cbfit_table_read_bench [MiB] [folder for the table, default /tmp]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "inputs/light_curve_loader.h"

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  const double target_mib = argc > 1 ? std::atof(argv[1]) : 200.0;
  const std::filesystem::path folder = argc > 2 ? argv[2] : "/tmp";
  const std::filesystem::path table = folder / ("cbfit_table_read_bench_" + std::to_string(::getpid()) + ".csv");
  {
    std::ofstream out(table, std::ios::binary);
    out << "Phase,Flux,err\n";
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    char row[96];
    const auto target = static_cast<std::uintmax_t>(target_mib * 1024 * 1024);
    for (std::uintmax_t written = 15; written < target;) {
      const int n =
          std::snprintf(row, sizeof row, "%.6f,%.6f,%.6f\n", u(rng), 0.8 + 0.2 * u(rng), 0.001 + 0.01 * u(rng));
      out.write(row, n);
      written += static_cast<std::uintmax_t>(n);
    }
  }
  const double file_mib = static_cast<double>(std::filesystem::file_size(table)) / (1024.0 * 1024.0);
  const double before = peak_rss_mib();
  const auto t0 = std::chrono::steady_clock::now();
  const cbfit::LightCurve lc = cbfit::read_light_curve(table, false, 0.001);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double growth = peak_rss_mib() - before;
  std::filesystem::remove(table);
  std::printf("table %.1f MiB, %zu rows, read in %.2f s; peak resident size grew by %.1f MiB = %.2f x the file\n",
              file_mib, lc.size(), seconds, growth, growth / file_mib);
  return 0;
}
