#include <cstdio>
#include <iostream>
#include <string>
#include "synth.h"
using namespace cbfit::synth;
int main(int argc, char** argv) {
  SynthParams p;
  p.q = std::stod(argv[1]); p.incl = std::stod(argv[2]); p.f = std::stod(argv[3]);
  if (argc > 4) p.t2_t1 = std::stod(argv[4]);
  SynthOptions o; o.enforce_box = false;
  if (argc > 5) { o.ns = std::stoi(argv[5]); o.nphi = 2 * o.ns; }
  auto bands = parse_band_list("Johnson_V,TESS_T");
  auto r = synthesize(p, bands, o);
  std::printf("r1 %.5f r2 %.5f pot %.6f l1 %.5f l2 %.5f\n", r.r1, r.r2, r.pot, r.lfrac[0][0], r.lfrac[0][1]);
  for (int k = 0; k < 100; k += 1) std::printf("%.4f %.7f %.7f\n", grid_phase(k), r.flux[0][k], r.flux[1][k]);
  std::printf("fit err %g\n", IntensityTable::instance().max_fit_error());
}
