#pragma once
// Band intensities from model atmospheres: the normal intensity's dependence on temperature and
// log g, and the limb-darkening law, read from published tables.
//
// Physics choices (PhysicsOptions), each one option:
//  - atmosphere: "grey" (the grey Eddington atmosphere of passband.h, the synthesiser's earlier
//    physics) or "wd2003" (Kurucz model atmospheres as tabulated for the Wilson-Devinney code:
//    normal intensity = our band's blackbody intensity times the table's ratio of model to
//    blackbody normal intensity, both at [M/H] = 0);
//  - limb-darkening law: "grey" (the grey atmosphere's own angle dependence), "power2",
//    I(mu) / I(1) = 1 - g (1 - mu^h), or "sqrt", I(mu) / I(1) = 1 - x (1 - mu) - y (1 - sqrt mu);
//  - limb-darkening table: "cs2022" (Claret & Southworth 2022, ATLAS, [M/H] = 0, vturb 2 km/s),
//    the table of the power-2 law, or "ck2004" (PHOEBE's legacy tables from Castelli & Kurucz
//    2004 intensities at 32 angles, [M/H] = 0), the table of the square-root law.
// Bands the tables do not hold (see band_sources()) get the ratio, or the limb-darkening profile,
// by interpolation in wavelength between the bands they hold, weighted over the band's response
// times the blackbody at the local temperature. ZTF's limb darkening is that of the SDSS bands.
//
// The light-curve code needs I(mu) as a sum_k c_k b_k(mu) (k < kLdTerms, passband.h): the power-2
// and square-root laws are fitted in the half-power basis (1, mu^0.5, mu, mu^1.5, mu^2) by least
// squares weighted with mu over [0, 1], which keeps the disc-integrated flux of the law exact (the
// square-root law is represented exactly); the grey law keeps its polynomial in mu. The fits are
// tabulated on a fine T grid (1000-50000 K, clamped outside) at the tables' log g nodes (0-5 in
// steps of 0.5) and interpolated linearly in both; where a table lacks a (T, log g) node the
// nearest log g node with data stands in. The tables span 3500-50000 K: cooler cells keep their
// 3500 K ratio and law while the blackbody follows the temperature.
//
// log g: the Roche gravity (units G M1 / a^2) scaled by a fixed total mass and period
// (PhysicsOptions::total_mass, ::period, separation from Kepler's third law).
//
// Errors: AtmosphereTable::load throws std::runtime_error naming the file (and line) that is
// missing or malformed. Threads: a loaded table is immutable and may be shared between threads.
#include <array>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "passband.h"

namespace cbfit::synth {

enum class AtmosphereModel { grey, wd2003 };
enum class LimbDarkeningLaw { grey, power2, sqrt };
enum class LimbDarkeningTable { none, cs2022, ck2004 };

std::optional<AtmosphereModel> parse_atmosphere_model(std::string_view name);
std::optional<LimbDarkeningLaw> parse_limb_darkening_law(std::string_view name);
std::optional<LimbDarkeningTable> parse_limb_darkening_table(std::string_view name);
const char* atmosphere_model_name(AtmosphereModel m);
const char* limb_darkening_law_name(LimbDarkeningLaw l);
const char* limb_darkening_table_name(LimbDarkeningTable t);

// The default (all grey) is the synthesiser's earlier physics, bit for bit.
struct PhysicsOptions {
  AtmosphereModel atmosphere = AtmosphereModel::grey;
  LimbDarkeningLaw ld_law = LimbDarkeningLaw::grey;
  LimbDarkeningTable ld_table = LimbDarkeningTable::none;  // cs2022 with power2, ck2004 with sqrt
  std::string tables;       // folder of the published tables (its subfolders as distributed)
  double total_mass = 1.8;  // M1 + M2, solar masses
  double period = 0.35;     // days
  bool is_grey() const { return atmosphere == AtmosphereModel::grey && ld_law == LimbDarkeningLaw::grey; }
};
// Throws std::invalid_argument when the choices do not fit together (a law without its table, a
// table with another law, a non-positive mass or period, tables needed but no folder).
void check_physics(const PhysicsOptions& p);

// The choices as "key=value" items, as recorded in the synthesised files' attribute "physics":
// atmosphere, ld_law, ld_table, and with model atmospheres total_mass (solar masses) and period
// (days). Files without the attribute were made with the grey physics.
std::vector<std::string> physics_description(const PhysicsOptions& p);

// The standard band's photon-weighted blackbody intensity at temperature t (the unit of the
// model-atmosphere intensities: I(1) = band_blackbody * normal-intensity ratio).
double band_blackbody(std::size_t band, double t);

// log10 of the surface gravity in cgs for a Roche gravity `roche_gravity` (units G M1 / a^2).
double log_g_cgs(double roche_gravity, double q, const PhysicsOptions& p);

// One band of a two-coefficient limb-darkening table at [M/H] = 0: power-2 (a = g, b = h) or
// square-root (a = x, b = y).
struct LawGrid {
  std::vector<double> teff, log_g;  // ascending nodes
  std::vector<double> a, b;         // [i_teff * log_g.size() + i_log_g]; NaN where absent
};
// Reads one Claret & Southworth 2022 table file (three header lines naming "g(...)" or "...g"
// columns, then lines of log g, Teff, log Z, vturb and one value per column, in triplets g, h,
// chi2), keeping vturb = 2 km/s. Returns the grids of the named columns (e.g. "B", "KEP"), in the
// order asked. Throws naming `path` and the line.
std::vector<LawGrid> read_power2_table(std::istream& in, const std::string& path,
                                       const std::vector<std::string>& columns);
// Reads a PHOEBE legacy table: models.list (Teff, 10 log g, 10 [M/H] per line) and one band's .ld
// file (after '#' lines, one row of 11 numbers per model, in the same order; columns 4-5 are the
// square-root law's x, y). Throws naming the file and the line.
LawGrid read_ck2004_table(std::istream& models, const std::string& models_path, std::istream& ld,
                          const std::string& ld_path);

// Wilson-Devinney's normal-intensity tables at [M/H] = 0 for one band: log10 I as Legendre
// series in temperature per log g node, and the blackbody's.
struct WdBand {
  struct Interval {
    double t_lo = 0, t_hi = 0;
    std::array<double, 10> c{};
  };
  std::array<std::array<Interval, 4>, 11> model;  // [log g node 0..10][interval]
  std::array<Interval, 5> planck;
  // log10 of the model's normal intensity; nullopt where no interval holds t at that node.
  std::optional<double> log_model(std::size_t log_g_node, double t) const;
  double log_planck(double t) const;
  // pi 10^(log_model - log_planck): the model's normal intensity over the blackbody's.
  std::optional<double> ratio(std::size_t log_g_node, double t) const;
};
// Reads the bands (WD numbering, 1-based: 5 U, 6 B, 7 V, 8 R, 9 I, 10 J, 15 Rc, 16 Ic) from
// atmcof.dat (19 [M/H] x 25 bands x 11 log g x 4 intervals lines of Tlow, Thigh, 10 coefficients)
// and atmcofplanck.dat (25 bands x 5 intervals x 10 coefficients). Fortran D exponents accepted.
std::vector<WdBand> read_wd_tables(std::istream& atm, const std::string& atm_path, std::istream& planck,
                                   const std::string& planck_path, const std::vector<int>& bands);

// Where a standard band's physics comes from with the tables: a band of the table itself, or an
// interpolation in wavelength.
struct BandSource {
  std::string_view band;
  std::string_view intensity;       // WD band name, or "" (interpolated)
  std::string_view limb_darkening;  // Claret & Southworth column, or "" (interpolated)
  std::string_view ck2004;          // PHOEBE legacy table, or "" (interpolated)
};
std::span<const BandSource> band_sources();

class AtmosphereTable {
 public:
  // Reads the tables the options need from p.tables. Builds the per-band fits (a few seconds).
  static std::shared_ptr<const AtmosphereTable> load(const PhysicsOptions& p);
  // Drops the named covered band from the wavelength nodes (for leave-one-out checks of the
  // interpolation): that band, and every other, is then interpolated from the rest.
  static std::shared_ptr<const AtmosphereTable> load_leaving_out(const PhysicsOptions& p, std::string_view band);

  const PhysicsOptions& physics() const { return physics_; }
  // The basis of the coefficients: half_powers for power2 and sqrt, mu_powers for the grey law.
  IntensityBasis basis() const { return basis_; }
  struct GridPos {
    std::size_t it = 0, ig = 0;
    double ft = 0, fg = 0;
  };
  GridPos locate(double t, double log_g) const;
  // c_k of the band's I(mu) (standard-band index), in the units of the band's blackbody.
  LdCoefficients coefficients(std::size_t band, GridPos pos) const;
  LdCoefficients coefficients(std::size_t band, double t, double log_g) const {
    return coefficients(band, locate(t, log_g));
  }
  // The law itself (before the fit in the basis), I(mu) / I(1), and the normal intensity over the
  // band's blackbody (NaN with the grey atmosphere), at any (t, log g) inside the tables (for
  // checks).
  double law_profile(std::size_t band, double t, double log_g, double mu) const;
  double normal_ratio(std::size_t band, double t, double log_g) const;
  // Largest |fit - law| / I(1) over mu in [0, 1] seen in the tabulated fits, 4000-8000 K.
  double max_fit_error() const { return max_fit_error_; }

 private:
  AtmosphereTable() = default;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  PhysicsOptions physics_;
  IntensityBasis basis_ = IntensityBasis::mu_powers;
  std::vector<double> fine_t_;  // temperature nodes, K
  std::vector<double> ld_;      // [band][it][ig][k]: ln I(1), then c_k / I(1) for k >= 1
  double max_fit_error_ = 0;
};

}  // namespace cbfit::synth
