#pragma once
// A miniature tables folder in the layout of the published ones, with values made up so that the
// readers and the interpolation can be checked exactly:
//  - claret_southworth_2022_power2_atlas/Table1-3: Teff 5000, 6000, 7000 K at log g 4.0 and 4.5,
//    [M/H] = 0 and vturb 2, plus decoys at [M/H] = -0.5 and vturb 1 that must be skipped;
//    column c (0-based, in file order) of table n has g = fixture_g(n, c, T), h = fixture_h(n, c);
//  - wd_atmcof_intensities/atmcof.dat: at [M/H] = 0 one interval 3500-50000 K per band and log g
//    node from 3.5 on (nodes below are empty), log10 I = fixture_log_model(band, node, T); every
//    other abundance holds 99 (must not be read); atmcofplanck.dat: log10 B = 10 for every band;
//    with `flat`, the same intensities in every band (another folder).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace cbfit::synth::testing {

inline double fixture_g(int table, int col, double t) {
  return 0.55 + 0.02 * table + 0.01 * col + 0.05 * (t - 6000) / 1000;
}
inline double fixture_h(int table, int col) { return 0.45 + 0.03 * table + 0.02 * col; }
// flat: the same intensities in every band (the band term left out).
inline double fixture_log_model(int band, int node, double t, bool flat = false) {
  return 10 + (flat ? 0.0 : 0.01 * band) + 0.002 * node + 0.5 * (t - 3500) / 46500;
}

// The folder is made once per process (tests run in parallel processes) and removed at exit.
inline std::filesystem::path write_fixture_tables(bool flat = false) {
  namespace fs = std::filesystem;
  struct Folder {
    fs::path path;
    bool written = false;
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static Folder folders[2] = {
      {fs::temp_directory_path() / ("cbfit_atmosphere_fixture_" + std::to_string(::getpid()))},
      {fs::temp_directory_path() / ("cbfit_atmosphere_fixture_flat_" + std::to_string(::getpid()))}};
  Folder& folder = folders[flat ? 1 : 0];
  if (folder.written) return folder.path;
  folder.written = true;
  fs::path root = folder.path;
  fs::create_directories(root / "claret_southworth_2022_power2_atlas");
  fs::create_directories(root / "wd_atmcof_intensities");
  const char* headers[3] = {
      "g(Gbp)   g(G)     g(Grp)   g(KEP)     g(TES)", "ug        gg       rg      ig       zg",
      "ug        vg       bg      yg       Ug        Bg       Vg      Rg       Ig       Jg       Hg       Kg"};
  const int columns[3] = {5, 5, 12};
  for (int n = 1; n <= 3; ++n) {
    std::ofstream out(root / "claret_southworth_2022_power2_atlas" / ("Table" + std::to_string(n)));
    out << "log g Teff  log Z Vel   " << headers[n - 1]
        << "\nlog g Teff  log Z Vel   (h)\nlog g Teff  log Z Vel   (xi)\n";
    for (const double t : {5000.0, 6000.0, 7000.0})
      for (const double lg : {4.0, 4.5})
        for (const auto& [z, vt] : {std::pair{-0.5, 2.0}, std::pair{0.0, 1.0}, std::pair{0.0, 2.0}}) {
          const bool real = z == 0.0 && vt == 2.0;
          char buf[64];
          for (int line = 0; line < 3; ++line) {
            std::snprintf(buf, sizeof buf, " %.2f  %.0f.  %.1f  %.1f", lg, t, z, vt);
            out << buf;
            for (int c = 0; c < columns[n - 1]; ++c) {
              const double v = !real ? 0.9 : line == 0 ? fixture_g(n, c, t) : line == 1 ? fixture_h(n, c) : 0.0005;
              std::snprintf(buf, sizeof buf, "   %.6f", v);
              out << buf;
            }
            out << '\n';
          }
        }
  }
  {
    std::ofstream out(root / "wd_atmcof_intensities" / "atmcof.dat");
    char buf[128];
    for (int a = 0; a < 19; ++a)
      for (int b = 1; b <= 25; ++b)
        for (int g = 0; g < 11; ++g)
          for (int k = 0; k < 4; ++k) {
            const bool used = a == 5 && g >= 7 && k == 0;
            const double lo = used ? 3500 : (a == 5 ? 0 : 3500), hi = used ? 50000 : (a == 5 ? 0 : 50000);
            // log10 I = c0 + c1 phi, in Fortran D notation.
            const double c0 = used ? fixture_log_model(b, g, 3500, flat) : (a == 5 ? 0 : 99), c1 = used ? 0.5 : 0;
            std::snprintf(buf, sizeof buf, "  %.1f  %.1f  %.9fD+00  %.9fD+00", lo, hi, c0, c1);
            out << buf;
            for (int c = 2; c < 10; ++c) out << "  0.000000000D+00";
            out << '\n';
          }
  }
  {
    std::ofstream out(root / "wd_atmcof_intensities" / "atmcofplanck.dat");
    for (int b = 0; b < 25; ++b)
      for (int k = 0; k < 5; ++k) {
        out << "  0.100000000D+02";
        for (int c = 1; c < 10; ++c) out << "  0.000000000D+00";
        out << '\n';
      }
  }
  return root;
}

}  // namespace cbfit::synth::testing
