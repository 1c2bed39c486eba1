// Mesh convergence of the synthesiser: how much the normalised fluxes move when the mesh is
// doubled. For each parameter set (Latin-hypercube draws over the validity box, seed 5) the
// curves of all 19 bands are computed at the chosen mesh and at twice its resolution; the figure
// per set is the largest relative difference over bands and phases. After the draws come six
// edge sets, where the geometry is degenerate: q = 1 with incl = 90 (both stars' outlines
// coincide at conjunction) at f = 0, 0.5 and 1; f = 0 and f = 1 at q = 0.5, incl = 90; and q = 1,
// f = 0 at incl = 80 (equal temperatures, no spot). The summary line covers the draws; a second line the edge sets.
//   cbfit-synth-convergence [sets] [ns] [nphi] [modes] [sub] [hf]
// (defaults: 24 sets, the default mesh). `modes` isolates the parts of the model for diagnosis:
// any of "nospot" (relteff 1), "noecl" (incl 30), "norefl" (no reflection), "cell_ramp" (the
// earlier eclipse-outline treatment, see outline_treatment.h), "only=K" (just set K, counted
// from 0 over the draws and then the edge sets, with its worst relative change per phase),
// comma-separated, or "all" for the full model.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generator.h"
#include "synth.h"

int main(int argc, char** argv) {
  using namespace cbfit::synth;
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 24;
  SynthOptions base;
  if (argc > 2) base.ns = std::atoi(argv[2]);
  if (argc > 3) base.nphi = std::atoi(argv[3]);
  const std::string_view modes = argc > 4 ? argv[4] : "all";
  auto has = [&](std::string_view m) { return modes.find(m) != std::string_view::npos; };
  if (has("norefl")) base.reflection = false;
  if (has("cell_ramp")) base.outline = OutlineTreatment::cell_ramp;
  const std::size_t only_at = modes.find("only=");
  const long only = only_at == std::string_view::npos ? -1 : std::atol(std::string(modes.substr(only_at + 5)).c_str());
  if (argc > 5) base.sub = std::atoi(argv[5]);
  if (argc > 6) base.horizon_factor = std::atoi(argv[6]);
  SynthOptions fine = base;
  fine.ns *= 2;
  fine.nphi *= 2;
  const auto bands = standard_bands();
  std::vector<double> worst, edge_worst;
  std::vector<std::array<double, 10>> sets = latin_hypercube(n, 5);
  for (const auto& [q, f] :
       {std::pair{1.0, 0.0}, std::pair{1.0, 0.5}, std::pair{1.0, 1.0}, std::pair{0.5, 0.0}, std::pair{0.5, 1.0}}) {
    sets.push_back({q, 6000, 90, 1, f, 90, 90, 0, 1, 0});
  }
  sets.push_back({1.0, 6000, 80, 1, 0.0, 90, 90, 0, 1, 0});  // the same outline just off edge-on
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (only >= 0 && static_cast<long>(i) != only) continue;
    const auto& x = sets[i];
    SynthParams p = from_array(x);
    if (has("nospot")) p.relteff = 1;
    if (has("noecl")) p.incl = 30;
    const SynthResult a = synthesize(p, bands, base);
    const SynthResult b = synthesize(p, bands, fine);
    double w = 0;
    int wb = 0, wk = 0;
    for (std::size_t band = 0; band < bands.size(); ++band)
      for (int k = 0; k < kGridPhases; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        const double d = std::abs(a.flux[band][kk] - b.flux[band][kk]) / b.flux[band][kk];
        if (d > w) {
          w = d;
          wb = static_cast<int>(band);
          wk = k;
        }
      }
    (i < n ? worst : edge_worst).push_back(w);
    if (only >= 0) {
      std::printf(
          "set %zu: q %.17g t1 %.17g incl %.17g t2_t1 %.17g f %.17g colat %.17g long %.17g radius %.17g "
          "relteff %.17g l3 %.17g\n",
          i, p.q, p.t1, p.incl, p.t2_t1, p.f, p.colat, p.lon, p.radius, p.relteff, p.l3);
      for (int k = 0; k < kGridPhases; ++k) {
        double wk_phase = 0;
        for (std::size_t band = 0; band < bands.size(); ++band) {
          const auto kk = static_cast<std::size_t>(k);
          wk_phase = std::max(wk_phase, std::abs(a.flux[band][kk] - b.flux[band][kk]) / b.flux[band][kk]);
        }
        std::printf("  phase %.3f: %.2e (flux %.4f)\n", grid_phase(k), wk_phase,
                    b.flux[0][static_cast<std::size_t>(k)]);
      }
    }
    std::printf("%sq %.3f incl %5.1f f %.2f radius %4.1f relteff %.2f: %.2e (band %d, phase %.3f)\n",
                i < n ? "" : "edge: ", p.q, p.incl, p.f, p.radius, p.relteff, w, wb, grid_phase(wk));
  }
  if (only >= 0) return 0;
  std::vector<double> s = worst;
  std::sort(s.begin(), s.end());
  std::printf("mesh %d x %d vs %d x %d over %zu sets: median %.2e, worst %.2e (largest relative flux change)\n",
              base.ns, base.nphi, fine.ns, fine.nphi, n, s[s.size() / 2], s.back());
  std::printf("edge sets (%zu): worst %.2e\n", edge_worst.size(),
              *std::max_element(edge_worst.begin(), edge_worst.end()));
  return 0;
}
