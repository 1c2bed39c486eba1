/*
 * Turns one set of binary parameters into normalised light curves per band. synthesize validates
 * the input, builds the envelope and its two meshes, derives darkened, spotted and irradiated
 * temperatures per cell, and converts them once into limb-darkening coefficients. ObservedFlux
 * then needs only new geometric moments at each phase, because the flux is linear in the
 * coefficients and these do not change with phase. Normalisation comes last, since it needs the
 * maximum over the whole phase grid. Star 1 has index 0 and is the only one that can carry the
 * spot.
 */
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "mesh.h"
#include "roche.h"
#include "visibility.h"

namespace cbfit::synth {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180;

// The models' validity box (parameters/model_contract.h), with names as C strings.
constexpr std::array<BoxRange, kValidityBox.size()> kBox = [] {
  std::array<BoxRange, kValidityBox.size()> box{};
  for (std::size_t k = 0; k < box.size(); ++k)
    box[k] = {kValidityBox[k].name.data(), kValidityBox[k].low, kValidityBox[k].high};
  return box;
}();

// Runs whether or not the validity box is enforced. The tests are negated so that NaN fails them
// too; the first violation throws.
void check_physical(const SynthParams& p) {
  auto fail = [](const char* name, double v, const char* need) {
    std::ostringstream os;
    os << "parameter " << name << " = " << v << " is not physical (" << need << ")";
    throw SynthInputError(os.str());
  };
  if (!(p.q > 0 && p.q <= 20)) fail("q", p.q, "0 < q <= 20");
  if (!(p.t1 >= 1000 && p.t1 <= 50000)) fail("t1", p.t1, "1000-50000 K");
  if (!(p.incl >= 0 && p.incl <= 180)) fail("incl", p.incl, "0-180 deg");
  if (!(p.t2_t1 > 0.2 && p.t2_t1 < 5)) fail("t2_t1", p.t2_t1, "0.2-5");
  if (!(p.f >= 0 && p.f <= 1)) fail("f", p.f, "0-1");
  if (!(p.radius >= 0 && p.radius <= 180)) fail("radius", p.radius, "0-180 deg");
  if (!(p.relteff > 0 && p.relteff < 5)) fail("relteff", p.relteff, "0-5");
  if (!(p.l3 >= 0 && p.l3 < 1)) fail("l3", p.l3, "0 <= l3 < 1");
  if (!std::isfinite(p.colat) || !std::isfinite(p.lon)) fail("colat/long", p.colat, "finite angles");
}

// Gravity-darkening exponent and bolometric albedo for a star of mean temperature t.
std::pair<double, double> envelope_regime(double t, double ramp) {
  double w = t > 7200 ? 1.0 : 0.0;
  // With a ramp, the switch at 7200 K becomes linear from 7200 - ramp to 7200 + ramp, which keeps
  // the result continuous in temperature. For ramp = 200 and t = 7100, w = 100 / 400 = 0.25,
  // giving exponent 0.49 and albedo 0.625.
  if (ramp > 0) w = std::clamp((t - (7200 - ramp)) / (2 * ramp), 0.0, 1.0);
  return {0.32 + w * (1 - 0.32), 0.5 + w * 0.5};
}

// Fraction of a mesh cell of star 1 covered by the spot. Cells on the spot's edge are sampled at
// 8 x 8 points (positions and area density interpolated between the cell's corners), each with
// the fraction of its sub-cell inside the circle (a linear ramp across the sub-cell).
double spot_fraction(const LobeMesh& lobe, std::size_t c, Vec3 spot_dir, double radius_rad) {
  if (radius_rad <= 0) return 0;
  auto angle = [&](Vec3 p) {
    const Vec3 v = p - lobe.centre;
    return std::acos(std::clamp(dot((1.0 / norm(v)) * v, spot_dir), -1.0, 1.0));
  };
  const double r = norm(lobe.cell[c].pos - lobe.centre);
  const double reach = lobe.cell_size[c] / r * 1.2;  // angular distance to the farthest corner, with margin
  const double delta = angle(lobe.cell[c].pos);
  // Cells well outside or inside the circle are settled by the centre's distance alone, so only
  // those near the edge pay for 64 samples.
  if (delta > radius_rad + reach) return 0;
  if (delta < radius_rad - reach) return 1;
  // Cells are stored row by row, nphi to a row; vertex rows i and i + 1 bound the cell. The last
  // column wraps to column 0 because phi is periodic.
  const int i = static_cast<int>(c) / lobe.nphi, j = static_cast<int>(c) % lobe.nphi, j1 = (j + 1) % lobe.nphi;
  const std::array<const SurfacePoint*, 4> v{&lobe.vertex[static_cast<std::size_t>(i * lobe.nphi + j)],
                                             &lobe.vertex[static_cast<std::size_t>(i * lobe.nphi + j1)],
                                             &lobe.vertex[static_cast<std::size_t>((i + 1) * lobe.nphi + j)],
                                             &lobe.vertex[static_cast<std::size_t>((i + 1) * lobe.nphi + j1)]};
  constexpr int k = 8;
  // Diagonal of a sub-cell as seen from the star's centre: for cell_size / r = 0.08 it is 0.0141
  // rad. A sample on the circle counts one half, and one at least half a ramp inside counts fully,
  // so the fraction changes smoothly with the radius.
  const double ramp = std::sqrt(2.0) * lobe.cell_size[c] / r / k;
  double in = 0, all = 0;
  for (int a = 0; a < k; ++a) {
    const double u = (a + 0.5) / k;
    for (int b = 0; b < k; ++b) {
      const double w = (b + 0.5) / k;
      const std::array<double, 4> wt{(1 - u) * (1 - w), (1 - u) * w, u * (1 - w), u * w};
      Vec3 p{0, 0, 0};
      double dens = 0;
      for (std::size_t q = 0; q < 4; ++q) {
        p = p + wt[q] * v[q]->pos;
        dens += wt[q] * v[q]->density;
      }
      // Weighting by area density makes the result a share of surface area, not of grid
      // coordinates.
      all += dens;
      in += dens * std::clamp(0.5 + (radius_rad - angle(p)) / ramp, 0.0, 1.0);
    }
  }
  return all > 0 ? in / all : 0.0;
}

// Unit vector from star 1's centre: colatitude from the z axis, longitude from +x, which points at
// star 2, towards +y. At colat = 90 and lon = 0 the spot faces the companion.
Vec3 spot_direction(const SynthParams& p) {
  return {std::sin(p.colat * kDeg) * std::cos(p.lon * kDeg), std::sin(p.colat * kDeg) * std::sin(p.lon * kDeg),
          std::cos(p.colat * kDeg)};
}

struct StarTemps {
  std::vector<double> t4;    // unspotted T^4 per cell (before reflection)
  std::vector<double> spot;  // spot fraction per cell
};

// Gravity-darkened T^4 per cell with the star's mean (area-weighted T^4) equal to tmean^4.
std::vector<double> darkened_t4(const LobeMesh& lobe, double tmean, double beta) {
  double gsum = 0, asum = 0;
  std::vector<double> t4(lobe.cell.size());
  for (std::size_t c = 0; c < lobe.cell.size(); ++c) {
    // The floor keeps the power positive where gravity nearly vanishes, as it does near L1 at
    // small f.
    t4[c] = std::pow(std::max(lobe.cell[c].gravity, 1e-12), beta);
    gsum += t4[c] * lobe.area[c];
    asum += lobe.area[c];
  }
  const double k = std::pow(tmean, 4) * asum / gsum;
  for (double& v : t4) v *= k;
  return t4;
}

// The mean temperature excludes spot and reflection. Spot fractions stay zero for star 2, and for
// star 1 when relteff is 1, as such a spot has no contrast.
StarTemps star_temperatures(const LobeMesh& lobe, int star, const SynthParams& p, double beta) {
  StarTemps st;
  const double tmean = star == 0 ? p.t1 : p.t1 * p.t2_t1;
  st.t4 = darkened_t4(lobe, tmean, beta);
  st.spot.assign(lobe.cell.size(), 0.0);
  if (star == 0 && p.relteff != 1) {
    const Vec3 dir = spot_direction(p);
    for (std::size_t c = 0; c < lobe.cell.size(); ++c) st.spot[c] = spot_fraction(lobe, c, dir, p.radius * kDeg);
  }
  return st;
}

// Irradiating bolometric flux (units of sigma T^4) on each coarse cell from the other star,
// one bounce, grey-bolometric limb darkening I(mu) ~ 0.4 + 0.6 mu.
std::array<std::vector<double>, 2> irradiation(const std::array<LobeMesh, 2>& lobes,
                                               const std::array<std::vector<double>, 2>& src_t4,
                                               const SurfaceModel& surface) {
  std::array<std::vector<double>, 2> fl;
  for (int k = 0; k < 2; ++k) {
    const LobeMesh& rec = lobes[static_cast<std::size_t>(k)];
    const LobeMesh& src = lobes[static_cast<std::size_t>(1 - k)];
    const std::vector<double>& t4 = src_t4[static_cast<std::size_t>(1 - k)];
    std::vector<double>& out = fl[static_cast<std::size_t>(k)];
    out.assign(rec.cell.size(), 0.0);
    for (std::size_t r = 0; r < rec.cell.size(); ++r) {
      const SurfacePoint& pr = rec.cell[r];
      double sum = 0;
      for (std::size_t s = 0; s < src.cell.size(); ++s) {
        const SurfacePoint& ps = src.cell[s];
        const Vec3 v = ps.pos - pr.pos;
        const double d2 = dot(v, v);
        const double d = std::sqrt(d2);
        const double cr = dot(pr.normal, v) / d;
        if (cr <= 0) continue;
        const double cs = -dot(ps.normal, v) / d;
        if (cs <= 0) continue;
        // Tests the midpoint of the path: a potential above the level there means the point is
        // inside the envelope, so the light is blocked by the stars' own matter.
        if (surface.potential(pr.pos + 0.5 * v) > surface.level) continue;  // path through the envelope
        // 0.8 pi is 2 pi times the integral of (0.4 + 0.6 mu) mu over mu, that is 2 pi (0.2 +
        // 0.2), so a source cell emits a total flux of T^4. cr and cs project the two cells onto
        // the line between them.
        sum += t4[s] * (0.4 + 0.6 * cs) / (0.8 * kPi) * cr * cs * src.area[s] / d2;
      }
      out[r] = sum;
    }
  }
  return fl;
}

// Bilinear interpolation of a coarse per-cell field at grid point (u, phi) of the same star.
double interpolate_coarse(const LobeMesh& coarse, const std::vector<double>& field, double u, double phi) {
  // Coarse values sit at cell centres (i + 0.5) / ns. For ns = 10 and u = 0.27, fi = 2.2: rows 2
  // and 3 with weights 0.8 and 0.2. Beyond the outermost centres the clamp holds the end row's
  // value instead of extrapolating.
  const double fi = std::clamp(u * coarse.ns - 0.5, 0.0, coarse.ns - 1.0);
  const auto i0 = std::min(static_cast<int>(fi), coarse.ns - 2 < 0 ? 0 : coarse.ns - 2);
  const double ti = std::min(fi - i0, 1.0);
  double fj = phi / (2 * kPi) * coarse.nphi - 0.5;
  // phi = 0 gives -0.5, which becomes nphi - 0.5, halfway between the last column and column 0.
  if (fj < 0) fj += coarse.nphi;
  const int j0 = static_cast<int>(fj) % coarse.nphi;
  const int j1 = (j0 + 1) % coarse.nphi;
  const double tj = fj - std::floor(fj);
  const int i1 = std::min(i0 + 1, coarse.ns - 1);
  auto at = [&](int i, int j) { return field[static_cast<std::size_t>(i * coarse.nphi + j)]; };
  return (1 - ti) * ((1 - tj) * at(i0, j0) + tj * at(i0, j1)) + ti * ((1 - tj) * at(i1, j0) + tj * at(i1, j1));
}

// Unit vector towards the observer in the frame that turns with the binary, so the observer
// circles backwards as phase grows. At phase 0 it leans towards star 2, so in an edge-on orbit
// star 2 is in front.
Vec3 observer(double incl_deg, double phase) {
  const double i = incl_deg * kDeg, a = 2 * kPi * phase;
  return {std::sin(i) * std::cos(a), -std::sin(i) * std::sin(a), std::cos(i)};
}

// Throws SynthInputError for parameters outside the box (when enforced), unphysical ones and
// extra phases outside [0, 1].
void check_inputs(const SynthParams& p, const SynthOptions& opt, std::span<const double> extra_phases) {
  if (opt.enforce_box) check_validity_box(p);
  check_physical(p);
  for (double ph : extra_phases)
    if (!(ph >= 0 && ph <= 1)) throw SynthInputError("phase " + std::to_string(ph) + " is outside [0, 1]");
}

// The bands' indices among the standard bands; SynthInputError for an unknown one.
std::vector<std::size_t> standard_band_indices(std::span<const Band> bands) {
  // Only a band's name is used: the edges given by the caller have no effect. Order and duplicates
  // are kept, so output rows match the request one to one.
  std::vector<std::size_t> band_ids;
  for (const Band& b : bands) {
    try {
      band_ids.push_back(band_index(b.name));
    } catch (const std::invalid_argument& e) {
      throw SynthInputError(e.what());
    }
  }
  return band_ids;
}

using Regimes = std::array<std::pair<double, double>, 2>;  // per star: beta, albedo

// Reflected bolometric flux per fine cell: computed on a coarse mesh, interpolated to the fine
// cells and scaled by the star's albedo; zero without reflection.
std::array<std::vector<double>, 2> reflected_flux(const std::array<LobeMesh, 2>& lobes, const Envelope& env,
                                                  const SurfaceModel& surface, const SynthParams& p,
                                                  const SynthOptions& opt, const Regimes& regime) {
  std::array<std::vector<double>, 2> irr{std::vector<double>(lobes[0].cell.size(), 0.0),
                                         std::vector<double>(lobes[1].cell.size(), 0.0)};
  if (!opt.reflection) return irr;
  // Irradiation loops over pairs of cells, so it runs on separate coarse meshes; the temperatures
  // are worked out again there because coarse and fine cells do not correspond.
  const std::array<LobeMesh, 2> coarse = build_envelope_meshes(env, surface, opt.reflect_ns, opt.reflect_nphi, 2);
  std::array<std::vector<double>, 2> src;
  for (int k = 0; k < 2; ++k) {
    const StarTemps st =
        star_temperatures(coarse[static_cast<std::size_t>(k)], k, p, regime[static_cast<std::size_t>(k)].first);
    std::vector<double>& s = src[static_cast<std::size_t>(k)];
    s.resize(st.t4.size());
    for (std::size_t c = 0; c < s.size(); ++c) s[c] = st.t4[c] * (1 - st.spot[c] + st.spot[c] * std::pow(p.relteff, 4));
  }
  const auto fl = irradiation(coarse, src, surface);
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t c = 0; c < lobes[k].cell.size(); ++c)
      irr[k][c] = regime[k].second * interpolate_coarse(coarse[k], fl[k], lobes[k].cell_u[c], lobes[k].cell_phi[c]);
  return irr;
}

// Per-cell intensity coefficients, layout [cell][k][band]; for star 1's cells on the spot's edge
// the coefficients of I_spot - I_unspotted in the same layout; band luminosities per star.
struct CellIntensities {
  std::array<std::vector<double>, 2> coef;
  // Empty when there is no spot, so it must not be indexed then; stays zero for cells that are
  // fully covered or fully clear.
  std::vector<double> spot_delta;
  std::vector<std::array<double, 2>> lum;
};

// Where a cell's unspotted and spotted temperatures lie in the grey table and, with model
// atmospheres, in the atmosphere table.
struct CellGridPos {
  IntensityTable::GridPos grey_unspotted, grey_spotted;
  AtmosphereTable::GridPos atm_unspotted, atm_spotted;
};

// Finds the table positions once per cell, as they are the same for each band. Reflection adds the
// same flux to spotted and unspotted parts, while rel4 scales only the star's own T^4. The double
// square root is the fourth root.
CellGridPos locate_cell(const IntensityTable& table, const AtmosphereTable* atm, const SurfacePoint& cell, double t4,
                        double irr, double spot, double rel4, double q) {
  CellGridPos g;
  g.grey_unspotted = table.locate(std::sqrt(std::sqrt(t4 + irr)));
  g.grey_spotted = spot > 0 ? table.locate(std::sqrt(std::sqrt(t4 * rel4 + irr))) : g.grey_unspotted;
  if (atm) {
    const double log_g = log_g_cgs(cell.gravity, q, atm->physics());
    g.atm_unspotted = atm->locate(std::sqrt(std::sqrt(t4 + irr)), log_g);
    g.atm_spotted = spot > 0 ? atm->locate(std::sqrt(std::sqrt(t4 * rel4 + irr)), log_g) : g.atm_unspotted;
  }
  return g;
}

// Values are stored at (c * kLdTerms + t) * nb + b: with 5 terms and nb = 3, cell 2, term 1, band
// 2 is at 35. Bands run fastest, so the flux loop can add one contiguous row per term.
CellIntensities cell_intensities(const std::array<LobeMesh, 2>& lobes, const std::array<StarTemps, 2>& temps,
                                 const std::array<std::vector<double>, 2>& irr, const SynthParams& p,
                                 const std::vector<std::size_t>& band_ids, const AtmosphereTable* atm, bool spotted) {
  const IntensityTable& table = IntensityTable::instance();
  const std::size_t nb = band_ids.size();
  CellIntensities out;
  out.spot_delta.assign(spotted ? lobes[0].cell.size() * kLdTerms * nb : 0, 0.0);
  out.lum.assign(nb, {0.0, 0.0});
  const double rel4 = std::pow(p.relteff, 4);
  for (std::size_t k = 0; k < 2; ++k) {
    const LobeMesh& lobe = lobes[k];
    out.coef[k].assign(lobe.cell.size() * kLdTerms * nb, 0.0);
    for (std::size_t c = 0; c < lobe.cell.size(); ++c) {
      const double a = temps[k].spot[c];
      const CellGridPos g = locate_cell(table, atm, lobe.cell[c], temps[k].t4[c], irr[k][c], a, rel4, p.q);
      for (std::size_t b = 0; b < nb; ++b) {
        const LdCoefficients c0 =
            atm ? atm->coefficients(band_ids[b], g.atm_unspotted) : table.coefficients(band_ids[b], g.grey_unspotted);
        LdCoefficients cu = c0;
        if (a > 0) {
          const LdCoefficients cs =
              atm ? atm->coefficients(band_ids[b], g.atm_spotted) : table.coefficients(band_ids[b], g.grey_spotted);
          for (std::size_t t = 0; t < kLdTerms; ++t) {
            cu[t] = (1 - a) * c0[t] + a * cs[t];
            // Reached only with a spot on star 1: star 2's fractions are zero, as are star 1's at
            // zero radius or relteff = 1. spot_delta is therefore sized whenever it is written.
            if (a < 1) out.spot_delta[(c * kLdTerms + t) * nb + b] = cs[t] - c0[t];
          }
        }
        out.lum[b][k] += lobe.area[c] * (atm ? surface_flux(cu, atm->basis()) : surface_flux(cu));
        for (int t = 0; t < kLdTerms; ++t)
          out.coef[k][(c * kLdTerms + static_cast<std::size_t>(t)) * nb + b] = cu[static_cast<std::size_t>(t)];
      }
    }
  }
  return out;
}

// Adds sum over t of m[t] * rows[t][b] to out[b], rows of nb values one after the other.
void add_moment_rows(const std::array<double, kLdTerms>& m, const double* rows, std::size_t nb,
                     std::vector<double>& out, bool skip_zero) {
  for (int t = 0; t < kLdTerms; ++t) {
    const double mt = m[static_cast<std::size_t>(t)];
    if (skip_zero && mt == 0) continue;
    const double* row = rows + static_cast<std::size_t>(t) * nb;
    for (std::size_t b = 0; b < nb; ++b) out[b] += mt * row[b];
  }
}

// The binary's flux per band towards the observer at any phase.
class ObservedFlux {
 public:
  ObservedFlux(const std::array<LobeMesh, 2>& lobes, double x_neck, VisibilityOptions vopt, SpotMap spot_map,
               const CellIntensities& intensities, double incl, std::size_t nb)
      : engine_(lobes, x_neck, vopt, spot_map),
        spotted_(spot_map.radius != 0),
        intensities_(intensities),
        incl_(incl),
        nb_(nb) {}

  // Each listed cell adds moment times coefficient for each term and band; only the moments are
  // redone per phase. Previous contents of out are discarded.
  void at(double phase, std::vector<double>& out) {
    out.assign(nb_, 0.0);
    engine_.moments(observer(incl_, phase), moments_);
    const std::size_t stride = kLdTerms * nb_;
    for (const CellMoments& cm : moments_) {
      const auto cell = static_cast<std::size_t>(cm.cell);
      add_moment_rows(cm.m, &intensities_.coef[static_cast<std::size_t>(cm.star)][cell * stride], nb_, out, false);
      // spot_delta holds star 1's cells only and is empty without a spot, so other entries must
      // stop here.
      if (cm.star != 0 || !spotted_) continue;
      add_moment_rows(cm.ms, &intensities_.spot_delta[cell * stride], nb_, out, true);
    }
  }

 private:
  VisibilityEngine engine_;
  bool spotted_;
  // Held by reference: the intensities must outlive this object.
  const CellIntensities& intensities_;
  double incl_;
  std::size_t nb_;
  // Reused between phases to avoid reallocation, so one object cannot serve two threads at once.
  std::vector<CellMoments> moments_;
};

// The raw fluxes on the model grid and at the extra phases, and their normalisation with the
// grid maximum and third light; the light fractions from the band luminosities.
SynthResult observed_result(ObservedFlux& flux, const CellIntensities& intensities, const SynthParams& p,
                            std::size_t nb, std::span<const double> extra_phases) {
  SynthResult res;
  res.flux.resize(nb);
  res.lfrac.resize(nb);
  res.extra_flux.assign(nb, std::vector<double>(extra_phases.size()));
  std::vector<double> fmax(nb, 0.0), tmp;
  for (int k = 0; k < kGridPhases; ++k) {
    flux.at(grid_phase(k), tmp);
    for (std::size_t b = 0; b < nb; ++b) {
      res.flux[b][static_cast<std::size_t>(k)] = tmp[b];
      fmax[b] = std::max(fmax[b], tmp[b]);
    }
  }
  for (std::size_t e = 0; e < extra_phases.size(); ++e) {
    // Extra phases are scaled by the grid maximum but do not enter it, so an extra value can
    // exceed 1.
    flux.at(extra_phases[e], tmp);
    for (std::size_t b = 0; b < nb; ++b) res.extra_flux[b][e] = tmp[b];
  }
  for (std::size_t b = 0; b < nb; ++b) {
    // With l3 = 0.2, a flux at half the maximum becomes 0.8 * 0.5 + 0.2 = 0.6 and the maximum
    // becomes 1.
    for (double& v : res.flux[b]) v = (1 - p.l3) * v / fmax[b] + p.l3;
    for (double& v : res.extra_flux[b]) v = (1 - p.l3) * v / fmax[b] + p.l3;
    const double tot = intensities.lum[b][0] + intensities.lum[b][1];
    // The two fractions sum to 1 - l3: luminosities 3 and 1 with l3 = 0.2 give 0.6 and 0.2.
    res.lfrac[b] = {(1 - p.l3) * intensities.lum[b][0] / tot, (1 - p.l3) * intensities.lum[b][1] / tot};
  }
  return res;
}

}  // namespace

std::span<const BoxRange, 10> validity_box() { return kBox; }

// The order is a contract: check_validity_box pairs entry k with kBox[k], and from_array fills the
// fields in the same sequence, so all three must change together.
std::array<double, 10> as_array(const SynthParams& p) {
  return {p.q, p.t1, p.incl, p.t2_t1, p.f, p.colat, p.lon, p.radius, p.relteff, p.l3};
}
SynthParams from_array(const std::array<double, 10>& a) {
  return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]};
}

void check_validity_box(const SynthParams& p) {
  const auto v = as_array(p);
  for (std::size_t k = 0; k < kBox.size(); ++k) {
    if (!(v[k] >= kBox[k].lo && v[k] <= kBox[k].hi)) {
      std::ostringstream os;
      os << "parameter " << kBox[k].name << " = " << v[k] << " is outside the valid range [" << kBox[k].lo << ", "
         << kBox[k].hi << "]";
      throw SynthInputError(os.str());
    }
  }
}

// Needs only the geometry, no meshes or light. The input is checked first so that q <= 0 or a bad
// f raises SynthInputError rather than make_envelope's std::invalid_argument.
RadiusPot radius_and_potential(double q, double f) {
  if (!(q > 0) || !(f >= 0 && f <= 1)) {
    std::ostringstream os;
    os << "radius/potential needs q > 0 and 0 <= f <= 1, got q = " << q << ", f = " << f;
    throw SynthInputError(os.str());
  }
  const Envelope env = make_envelope(q, f);
  const LobeRadii r = volume_radii(env);
  return {r.r1, r.r2, env.omega};
}

SynthResult synthesize(const SynthParams& p, std::span<const Band> bands, const SynthOptions& opt,
                       std::span<const double> extra_phases) {
  check_inputs(p, opt, extra_phases);
  const std::vector<std::size_t> band_ids = standard_band_indices(bands);
  const std::size_t nb = band_ids.size();
  const AtmosphereTable* atm = opt.atmosphere.get();

  const Envelope env = make_envelope(p.q, p.f);
  const SurfaceModel surface = roche_surface(p.q, env.omega);
  const std::array<LobeMesh, 2> lobes = build_envelope_meshes(env, surface, opt.ns, opt.nphi, opt.horizon_factor);

  // The regime follows each star's mean temperature, so all cells of a star share one exponent and
  // one albedo.
  const Regimes regime{envelope_regime(p.t1, opt.regime_ramp_k), envelope_regime(p.t1 * p.t2_t1, opt.regime_ramp_k)};
  const std::array<StarTemps, 2> temps{star_temperatures(lobes[0], 0, p, regime[0].first),
                                       star_temperatures(lobes[1], 1, p, regime[1].first)};
  const auto irr = reflected_flux(lobes, env, surface, p, opt, regime);
  const bool spotted = p.relteff != 1 && p.radius > 0;
  const CellIntensities intensities = cell_intensities(lobes, temps, irr, p, band_ids, atm, spotted);

  VisibilityOptions vopt;
  vopt.sub = opt.sub;
  vopt.outline = opt.outline;
  vopt.half_powers = atm && atm->basis() == IntensityBasis::half_powers;
  SpotMap spot_map;
  if (spotted) {
    spot_map.dir = spot_direction(p);
    spot_map.radius = p.radius * kDeg;
    spot_map.fraction = temps[0].spot;
  }
  ObservedFlux flux(lobes, env.x_neck, vopt, spot_map, intensities, p.incl, nb);
  SynthResult res = observed_result(flux, intensities, p, nb, extra_phases);
  // The radii come from rays cast on the potential surface, not from the meshes, so they do not
  // depend on ns or nphi.
  const LobeRadii radii = volume_radii(env);
  res.r1 = radii.r1;
  res.r2 = radii.r2;
  res.pot = env.omega;
  return res;
}

}  // namespace cbfit::synth
