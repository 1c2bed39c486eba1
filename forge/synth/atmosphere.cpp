/*
 * Tabulates, per standard band, the intensity of a stellar surface against temperature, log g and
 * viewing angle. Loading checks the options, parses the model-atmosphere and limb-darkening
 * tables, orders their bands by wavelength and samples everything onto one fixed temperature and
 * log g grid. A grid cell keeps the log of the normal intensity and the normalised coefficients of
 * the limb-darkening curve. Callers then use locate followed by coefficients, which read only that
 * grid, while law_profile and normal_ratio go back to the source tables held in Impl for non-grey
 * physics.
 */
#include "atmosphere.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "quadrature.h"

namespace cbfit::synth {
namespace {

// Marks grid cells for which a limb-darkening table has no model; ld_pair tests for it and moves
// on to another log g.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;

// ---- names ------------------------------------------------------------------------------------

constexpr std::array<const char*, 2> kAtmosphereNames{"grey", "wd2003"};
constexpr std::array<const char*, 3> kLawNames{"grey", "power2", "sqrt"};
constexpr std::array<const char*, 3> kTableNames{"none", "cs2022", "ck2004"};

// The position in the array becomes the enum value, so the name arrays must list names in
// enumerator order, starting at 0; the *_name functions index them the same way. The match is
// exact and case-sensitive, and an unknown name gives nullopt.
template <class E, std::size_t N>
std::optional<E> parse_name(std::string_view name, const std::array<const char*, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<E>(i);
  return std::nullopt;
}

// ---- bands ------------------------------------------------------------------------------------

// Which table band stands for each standard band ("" = interpolated in wavelength). The
// Claret & Southworth R and I are Bessell's Cousins bands; ZTF takes SDSS's limb darkening.
constexpr std::array<BandSource, 19> kSources{{
    {"Cousins_I", "Ic", "Ic", "Ic"},   {"Cousins_R", "Rc", "Rc", "Rc"}, {"Gaia_BP", "", "Gbp", ""},
    {"Gaia_G", "", "G", ""},           {"Gaia_RP", "", "Grp", ""},      {"Johnson_B", "B", "B", "B"},
    {"Johnson_I", "I", "", ""},        {"Johnson_R", "R", "", ""},      {"Johnson_V", "V", "V", "V"},
    {"Kepler_mean", "", "KEP", "KEP"}, {"SDSS_g", "", "g", "g"},        {"SDSS_i", "", "i", "i"},
    {"SDSS_r", "", "r", "r"},          {"SDSS_z", "", "z", "z"},        {"SuperWASP_post2004", "", "", "SW"},
    {"TESS_T", "", "TES", "TES"},      {"ZTF_g", "", "g", "g"},         {"ZTF_i", "", "i", "i"},
    {"ZTF_r", "", "r", "r"},
}};

// A band of a table used as a node of the wavelength interpolation: its name, the standard band
// that stands for its response ("" = none; then `lambda` is its effective wavelength, Angstrom).
struct Node {
  std::string_view name;
  std::string_view standard_band;
  // Read only when standard_band is empty; the zeros in the node lists below are placeholders that
  // node_lambda replaces with the band's pivot wavelength.
  double lambda = 0;
};
// Wilson-Devinney bands (numbering of atmcof.dat) and Claret & Southworth columns (file, column).
struct WdBandId {
  std::string_view name;
  // Counted from 1, as read_wd_tables expects; it subtracts the 1 itself.
  int index;
};
// Stromgren v, b, y ("sv", "sb", "sy") add nodes in the blue; U and J close the range.
constexpr std::array<WdBandId, 11> kWdBands{{{"U", 5},
                                             {"B", 6},
                                             {"V", 7},
                                             {"R", 8},
                                             {"I", 9},
                                             {"J", 10},
                                             {"Rc", 15},
                                             {"Ic", 16},
                                             {"sv", 2},
                                             {"sb", 3},
                                             {"sy", 4}}};
// The order here is free because set_nodes sorts by wavelength, but each name must also be in
// kWdBands, or wd_index throws.
constexpr std::array<Node, 11> kWdNodes{{{"U", "", 3600},
                                         {"B", "Johnson_B", 0},
                                         {"V", "Johnson_V", 0},
                                         {"R", "Johnson_R", 0},
                                         {"I", "Johnson_I", 0},
                                         {"J", "", 12200},
                                         {"Rc", "Cousins_R", 0},
                                         {"Ic", "Cousins_I", 0},
                                         {"sv", "", 4110},
                                         {"sb", "", 4670},
                                         {"sy", "", 5470}}};
// A column of a limb-darkening table: its name here, its file (Claret & Southworth: Table1-3;
// PHOEBE legacy: the file's name) and its column (Claret & Southworth only).
struct LdColumn {
  std::string_view name;
  std::string_view file;
  std::string_view column;
};
// A column's position here is its index in Impl::ld. The name can differ from the column's title
// in the table: Rc is column R of Table3.
constexpr std::array<LdColumn, 18> kCsColumns{{{"U", "Table3", "U"},
                                               {"B", "Table3", "B"},
                                               {"V", "Table3", "V"},
                                               {"Rc", "Table3", "R"},
                                               {"Ic", "Table3", "I"},
                                               {"J", "Table3", "J"},
                                               {"sv", "Table3", "v"},
                                               {"sb", "Table3", "b"},
                                               {"sy", "Table3", "y"},
                                               {"g", "Table2", "g"},
                                               {"r", "Table2", "r"},
                                               {"i", "Table2", "i"},
                                               {"z", "Table2", "z"},
                                               {"Gbp", "Table1", "Gbp"},
                                               {"G", "Table1", "G"},
                                               {"Grp", "Table1", "Grp"},
                                               {"KEP", "Table1", "KEP"},
                                               {"TES", "Table1", "TES"}}};
// The Gbp, G, Grp, KEP and TES columns are not nodes. They serve only the standard bands that name
// them in kSources, and take no part in the interpolation between bands.
constexpr std::array<Node, 13> kCsNodes{{{"U", "", 3600},
                                         {"B", "Johnson_B", 0},
                                         {"V", "Johnson_V", 0},
                                         {"Rc", "Cousins_R", 0},
                                         {"Ic", "Cousins_I", 0},
                                         {"J", "", 12200},
                                         {"sv", "", 4110},
                                         {"sb", "", 4670},
                                         {"sy", "", 5470},
                                         {"g", "SDSS_g", 0},
                                         {"r", "SDSS_r", 0},
                                         {"i", "SDSS_i", 0},
                                         {"z", "SDSS_z", 0}}};
// load reads one file per entry and appends the grids in this order, so column_index can find them
// by position.
constexpr std::array<LdColumn, 12> kCkColumns{{{"U", "johnson_u", ""},
                                               {"B", "johnson_b", ""},
                                               {"V", "johnson_v", ""},
                                               {"Rc", "cousins_r", ""},
                                               {"Ic", "cousins_i", ""},
                                               {"g", "sloan_g", ""},
                                               {"r", "sloan_r", ""},
                                               {"i", "sloan_i", ""},
                                               {"z", "sloan_z", ""},
                                               {"KEP", "kepler", ""},
                                               {"TES", "tess", ""},
                                               {"SW", "swasp_2006", ""}}};
// There is no J node in this set, so wavelengths redward of the last node take that node's law
// unchanged, as hat_weights is constant beyond the ends.
constexpr std::array<Node, 9> kCkNodes{{{"U", "", 3600},
                                        {"B", "Johnson_B", 0},
                                        {"V", "Johnson_V", 0},
                                        {"Rc", "Cousins_R", 0},
                                        {"Ic", "Cousins_I", 0},
                                        {"g", "SDSS_g", 0},
                                        {"r", "SDSS_r", 0},
                                        {"i", "SDSS_i", 0},
                                        {"z", "SDSS_z", 0}}};

constexpr double kC2 = 1.438776877e8;  // h c / k in Angstrom K

// Photon rate rather than energy, hence lambda^-4 instead of lambda^-5, with the constant factors
// dropped. lambda is in Angstrom and t in K: at 5000 A and 5755 K, x is about 5.
double photon_planck(double lambda, double t) {
  const double x = kC2 / (lambda * t);
  // expm1 overflows a double a little above 709; at 700 the result is already negligible.
  if (x > 700) return 0;
  // Microns keep the fourth power near one for optical wavelengths.
  const double lm = lambda * 1e-4;
  return 1.0 / (lm * lm * lm * lm * std::expm1(x));
}

// The band's response sampled as in passband.cpp: centre +- 1.6 widths, 161 points.
struct BandSamples {
  std::vector<double> lambda, weight;
};
// w is chosen so that exp(-((l - c) / w)^8) is one half at half_lo and half_hi. As ln2^(1/8) is
// about 0.955, a half width of 500 A gives w = 523 A. The samples are evenly spaced by 0.02 w, and
// that step is not part of the weights, so sums over them are not integrals in Angstrom.
BandSamples sample_band(const Band& b) {
  const double c = 0.5 * (b.half_lo + b.half_hi);
  const double w = 0.5 * (b.half_hi - b.half_lo) / std::pow(std::numbers::ln2, 1.0 / 8);
  BandSamples s;
  constexpr int nl = 160;
  for (int j = 0; j <= nl; ++j) {
    const double l = c - 1.6 * w + 3.2 * w * j / nl;
    s.lambda.push_back(l);
    s.weight.push_back(band_response(b, l));
  }
  return s;
}

// Hat functions of piecewise-linear interpolation over ascending nodes, constant beyond the ends.
void hat_weights(const std::vector<double>& nodes, double x, std::vector<double>& w) {
  // At most two entries end up nonzero and they sum to 1. The nodes must be ascending and not
  // empty.
  w.assign(nodes.size(), 0.0);
  if (x <= nodes.front()) {
    w.front() = 1;
    return;
  }
  if (x >= nodes.back()) {
    w.back() = 1;
    return;
  }
  // The two early returns leave x strictly inside the range, so hi is at least 1 and below the
  // size. For nodes 4400 and 5500 and x = 4730, hi is 1 and fr is 0.3, giving weights 0.7 and 0.3.
  const auto hi = static_cast<std::size_t>(std::upper_bound(nodes.begin(), nodes.end(), x) - nodes.begin());
  const double fr = (x - nodes[hi - 1]) / (nodes[hi] - nodes[hi - 1]);
  w[hi - 1] = 1 - fr;
  w[hi] = fr;
}

// Uses the recurrence (n + 1) P(n+1) = (2n + 1) x P(n) - n P(n-1), so the eight passes add P2 to
// P9 to the two terms taken before the loop. At x = 1 every polynomial is 1 and the result is the
// sum of the coefficients.
double legendre_series(const std::array<double, 10>& c, double x) {
  double p0 = 1, p1 = x, s = c[0] + c[1] * x;
  for (int n = 1; n < 9; ++n) {
    const double p2 = ((2 * n + 1) * x * p1 - n * p0) / (n + 1);
    s += c[static_cast<std::size_t>(n + 1)] * p2;
    p0 = p1;
    p1 = p2;
  }
  return s;
}

// Accepts Fortran exponents: 1.5D+03 becomes 1.5E+03, or 1500. The token is a copy because it is
// edited, and an error message shows the edited text.
double parse_number(std::string token, const std::string& where) {
  std::replace(token.begin(), token.end(), 'D', 'E');
  std::replace(token.begin(), token.end(), 'd', 'e');
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(token, &used);
  } catch (const std::exception&) {
    // Zero cannot equal the length of a non-empty token, so a value that stod finds out of range
    // ends in the same error as text that is no number.
    used = 0;
  }
  // Requiring the whole token to be used catches two columns run together or trailing letters,
  // which stod alone would accept.
  if (used != token.size()) throw std::runtime_error(where + ": '" + token + "' is not a number");
  return v;
}

// Splits at any white space; a blank line gives an empty vector, so the callers check the count
// themselves.
std::vector<double> numbers_of(const std::string& line, const std::string& where) {
  std::istringstream ls(line);
  std::vector<double> out;
  std::string tok;
  while (ls >> tok) out.push_back(parse_number(tok, where));
  return out;
}

std::ifstream open_table(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot open the table (is the tables folder right?)");
  return in;
}

// Least-squares fit of a profile by sum_k c_k mu^(k/2) (IntensityBasis::half_powers) over mu in
// [0, 1], weighted with mu: the residual is orthogonal to 1, so the disc-integrated flux of the
// law is kept.
struct ProfileFitter {
  std::vector<double> mu, weight;  // quadrature in t = mu^(1/4) (mu^h laws are smooth in t)
  ProfileFitter() {
    // The 64 nodes are fixed once here, so a profile handed to fit must have been evaluated at
    // exactly these mu values, in this order.
    const QuadratureRule r = gauss_legendre_01(64);
    for (std::size_t i = 0; i < r.nodes.size(); ++i) {
      const double t = r.nodes[i], t2 = t * t, t4 = t2 * t2;
      mu.push_back(t4);
      weight.push_back(r.weights[i] * 4 * t4 * t2 * t);  // mu dmu = 4 t^7 dt
    }
  }
  // Solves the normal equations of the weighted least-squares problem. The right-hand side comes
  // from the quadrature, while the matrix is known in closed form.
  LdCoefficients fit(const std::vector<double>& profile) const {
    std::array<std::array<double, kLdTerms>, kLdTerms> a{};
    LdCoefficients b{};
    // The integral of mu^(i/2) mu^(j/2) mu over 0 to 1 is 1 / ((i + j)/2 + 2): 1/2 for i = j = 0,
    // and 1/3.5 for i = 1, j = 2.
    for (int i = 0; i < kLdTerms; ++i)
      for (int j = 0; j < kLdTerms; ++j)
        a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = 1.0 / (0.5 * (i + j) + 2);
    // p starts as weight times profile and gains a factor sqrt(mu) per term, so b[i] collects the
    // integral of the profile times mu^(i/2) without calling pow.
    for (std::size_t q = 0; q < mu.size(); ++q) {
      double p = weight[q] * profile[q];
      const double step = std::sqrt(mu[q]);
      for (std::size_t i = 0; i < kLdTerms; ++i) {
        b[i] += p;
        p *= step;
      }
    }
    // Gaussian elimination with partial pivoting.
    for (std::size_t col = 0; col < kLdTerms; ++col) {
      std::size_t piv = col;
      for (std::size_t r = col + 1; r < kLdTerms; ++r)
        if (std::abs(a[r][col]) > std::abs(a[piv][col])) piv = r;
      // Whole rows are swapped together with their right-hand side. The elimination overwrites a,
      // which is why the matrix is filled again on each call.
      std::swap(a[col], a[piv]);
      std::swap(b[col], b[piv]);
      for (std::size_t r = col + 1; r < kLdTerms; ++r) {
        const double m = a[r][col] / a[col][col];
        for (std::size_t k = col; k < kLdTerms; ++k) a[r][k] -= m * a[col][k];
        b[r] -= m * b[col];
      }
    }
    LdCoefficients x{};
    // Back substitution, from the last unknown up. The counter is signed because an unsigned one
    // would never fall below 0 and end the loop.
    for (int r = kLdTerms - 1; r >= 0; --r) {
      const auto ur = static_cast<std::size_t>(r);
      double s = b[ur];
      for (std::size_t k = ur + 1; k < kLdTerms; ++k) s -= a[ur][k] * x[k];
      x[ur] = s / a[ur][ur];
    }
    return x;
  }
};

// The even step of 0.5 is built into the lookups: wd_ratio_at, locate and law_profile all take lg
// / 0.5 as the position and clamp it to 10. Other nodes would need those changed too.
constexpr std::array<double, 11> kLogGNodes{0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5};
// The tables span 3500-50000 K. Cooler cells (cool spots, the neck of a cool star) keep the
// tables' 3500 K ratio and law while the blackbody follows their temperature, down to kTFloor.
constexpr double kTMin = 3500, kTMax = 50000, kTFloor = 1000;

}  // namespace

std::optional<AtmosphereModel> parse_atmosphere_model(std::string_view n) {
  return parse_name<AtmosphereModel>(n, kAtmosphereNames);
}
std::optional<LimbDarkeningLaw> parse_limb_darkening_law(std::string_view n) {
  return parse_name<LimbDarkeningLaw>(n, kLawNames);
}
std::optional<LimbDarkeningTable> parse_limb_darkening_table(std::string_view n) {
  return parse_name<LimbDarkeningTable>(n, kTableNames);
}
const char* atmosphere_model_name(AtmosphereModel m) { return kAtmosphereNames[static_cast<std::size_t>(m)]; }
const char* limb_darkening_law_name(LimbDarkeningLaw l) { return kLawNames[static_cast<std::size_t>(l)]; }
const char* limb_darkening_table_name(LimbDarkeningTable t) { return kTableNames[static_cast<std::size_t>(t)]; }

// Throws invalid_argument at the first broken rule. The law fixes the table (power2 with cs2022,
// sqrt with ck2004, grey with none), and load relies on this pairing: Impl::law picks its formula
// from the law while the reader is picked from the table.
void check_physics(const PhysicsOptions& p) {
  // Each table holds one law.
  const LimbDarkeningTable needed = p.ld_law == LimbDarkeningLaw::power2 ? LimbDarkeningTable::cs2022
                                    : p.ld_law == LimbDarkeningLaw::sqrt ? LimbDarkeningTable::ck2004
                                                                         : LimbDarkeningTable::none;
  if (p.ld_table != needed) {
    if (p.ld_table == LimbDarkeningTable::none)
      throw std::invalid_argument(std::string("the ") + limb_darkening_law_name(p.ld_law) +
                                  " limb-darkening law needs a table (" + limb_darkening_table_name(needed) + ")");
    throw std::invalid_argument(std::string("limb-darkening table ") + limb_darkening_table_name(p.ld_table) +
                                " holds the " + (p.ld_table == LimbDarkeningTable::cs2022 ? "power2" : "sqrt") +
                                " law, not " + limb_darkening_law_name(p.ld_law));
  }
  // Written as !(x > 0) so that NaN is rejected as well; isfinite then rules out infinity.
  if (!(p.total_mass > 0 && std::isfinite(p.total_mass)))
    throw std::invalid_argument("total mass must be positive (solar masses)");
  if (!(p.period > 0 && std::isfinite(p.period))) throw std::invalid_argument("period must be positive (days)");
  if (!p.is_grey() && p.tables.empty())
    throw std::invalid_argument("the model-atmosphere physics needs the tables' folder");
}

// Mass and period are listed only for non-grey physics; here they enter through log_g_cgs. The
// first three entries are present in every case.
std::vector<std::string> physics_description(const PhysicsOptions& p) {
  std::vector<std::string> out{std::string("atmosphere=") + atmosphere_model_name(p.atmosphere),
                               std::string("ld_law=") + limb_darkening_law_name(p.ld_law),
                               std::string("ld_table=") + limb_darkening_table_name(p.ld_table)};
  if (!p.is_grey()) {
    // to_chars without a precision gives the shortest text that reads back as the same double,
    // whatever the locale: 1.5 gives "1.5". 32 characters are enough for any double.
    auto shortest = [](double v) {
      char buf[32];
      const auto res = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, res.ptr);
    };
    out.push_back("total_mass=" + shortest(p.total_mass));
    out.push_back("period=" + shortest(p.period));
  }
  return out;
}

// Samples the band anew on each call; Impl::band_blackbody forms the same sum from samples made
// once, which matters in the loops of load.
double band_blackbody(std::size_t band, double t) {
  const BandSamples s = sample_band(standard_bands()[band]);
  double sum = 0;
  for (std::size_t j = 0; j < s.lambda.size(); ++j) sum += s.weight[j] * photon_planck(s.lambda[j], t);
  return sum;
}

// Kepler's third law gives the separation a from total mass and period, and the gravity is
// roche_gravity times G M1 / a^2 with M1 = M / (1 + q). For 2 solar masses, 1 day, q = 1 and a
// roche_gravity of 10, a is about 3.69e11 cm and the result about 3.99.
double log_g_cgs(double roche_gravity, double q, const PhysicsOptions& p) {
  constexpr double kGMsun = 1.32712440018e26;  // cm^3 s^-2
  const double gm = kGMsun * p.total_mass;
  const double seconds = p.period * 86400.0;
  const double a = std::cbrt(gm * seconds * seconds / (4 * kPi * kPi));
  // The floor of 1e-12 keeps the logarithm finite where the gravity is zero or negative.
  return std::log10(std::max(roche_gravity, 1e-12) * gm / (1 + q) / (a * a));
}

// ---- readers ----------------------------------------------------------------------------------

std::vector<LawGrid> read_power2_table(std::istream& in, const std::string& path,
                                       const std::vector<std::string>& columns) {
  // Returns one grid per requested column, in the order asked for. The grids share the same axes,
  // and cells without a model stay NaN.
  std::string line;
  std::vector<std::string> names;
  // All three header lines have to be there, but only the first is parsed.
  for (int h = 0; h < 3; ++h) {
    if (!std::getline(in, line)) throw std::runtime_error(path + ": ends inside the three header lines");
    if (h != 0) continue;
    std::istringstream ls(line);
    std::string tok;
    std::vector<std::string> toks;
    while (ls >> tok) toks.push_back(tok);
    // "log g Teff log Z Vel" then one name per band: "g(Gbp)" or "Bg".
    if (toks.size() < 7 || toks[0] != "log" || toks[5] != "Vel")
      throw std::runtime_error(path + " line 1: not a power-2 table header (log g Teff log Z Vel ...)");
    // The six tokens before the bands come from "log g Teff log Z Vel". "g(Gbp)" is cut to "Gbp"
    // and "Bg" to "B"; the length tests keep a bare "g" as it is.
    for (std::size_t i = 6; i < toks.size(); ++i) {
      std::string n = toks[i];
      if (n.size() > 3 && n.rfind("g(", 0) == 0 && n.back() == ')')
        n = n.substr(2, n.size() - 3);
      else if (n.size() > 1 && n.back() == 'g')
        n.pop_back();
      names.push_back(n);
    }
  }
  std::vector<std::size_t> col_index;
  for (const std::string& c : columns) {
    const auto it = std::find(names.begin(), names.end(), c);
    if (it == names.end()) throw std::runtime_error(path + ": no column for band '" + c + "'");
    // Positions count from the first band, so the data lines are read at 4 + c, after log g, Teff,
    // metallicity and velocity.
    col_index.push_back(static_cast<std::size_t>(it - names.begin()));
  }
  struct Entry {
    double lg, t;
    std::vector<double> g, h;
  };
  std::vector<Entry> entries;
  // Starts at 3 because the header lines are already consumed, so error messages give the line
  // number in the file.
  int lineno = 3;
  std::array<std::vector<double>, 3> triplet;
  int in_triplet = 0;
  while (std::getline(in, line)) {
    ++lineno;
    // Blank lines are skipped even inside a group of three, without disturbing the count.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = path + " line " + std::to_string(lineno);
    std::vector<double> v = numbers_of(line, where);
    if (v.size() != names.size() + 4)
      throw std::runtime_error(where + ": " + std::to_string(v.size()) + " numbers, expected " +
                               std::to_string(names.size() + 4));
    // The three lines of one model repeat its first four numbers. Exact comparison works because
    // equal text parses to equal doubles; a lost line shows up here instead of shifting all later
    // groups.
    if (in_triplet > 0 && !std::equal(v.begin(), v.begin() + 4, triplet[0].begin()))
      throw std::runtime_error(where + ": model differs from the line before (lines come as g, h, chi2)");
    triplet[static_cast<std::size_t>(in_triplet)] = std::move(v);
    // Nothing is stored until the third line is in. The chi2 line is checked for its length and
    // model but its values are not used.
    if (++in_triplet < 3) continue;
    in_triplet = 0;
    const std::vector<double>& g = triplet[0];
    if (std::abs(g[2]) > 1e-9 || std::abs(g[3] - 2.0) > 1e-9) continue;  // [M/H] = 0, vturb = 2 only
    Entry e{g[0], g[1], {}, {}};
    for (std::size_t c : col_index) {
      e.g.push_back(g[4 + c]);
      e.h.push_back(triplet[1][4 + c]);
    }
    entries.push_back(std::move(e));
  }
  if (in_triplet != 0) throw std::runtime_error(path + ": ends inside a model (lines come as g, h, chi2)");
  if (entries.empty()) throw std::runtime_error(path + ": no model at [M/H] = 0, vturb = 2");
  std::vector<double> ts, gs;
  for (const Entry& e : entries) {
    ts.push_back(e.t);
    gs.push_back(e.lg);
  }
  // Only exact duplicates are merged. The axes are the union of all values found, so a pair of
  // temperature and log g on them need not have a model.
  auto unique_sorted = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  unique_sorted(ts);
  unique_sorted(gs);
  std::vector<LawGrid> out(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    out[c].teff = ts;
    out[c].log_g = gs;
    out[c].a.assign(ts.size() * gs.size(), kNaN);
    out[c].b.assign(ts.size() * gs.size(), kNaN);
  }
  for (const Entry& e : entries) {
    // The axes were built from these same entries, so lower_bound lands on the exact value. If a
    // model occurs twice, the later one wins.
    const auto it = static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), e.t) - ts.begin());
    const auto ig = static_cast<std::size_t>(std::lower_bound(gs.begin(), gs.end(), e.lg) - gs.begin());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Log g runs fastest: temperature row it starts at it * gs.size(). ld_pair reads the grid
      // with the same layout.
      out[c].a[it * gs.size() + ig] = e.g[c];
      out[c].b[it * gs.size() + ig] = e.h[c];
    }
  }
  return out;
}

// The two files are paired by position: the n-th model in the list belongs to the n-th data line
// of the coefficient file, which is not checked against the model's own parameters.
LawGrid read_ck2004_table(std::istream& models, const std::string& models_path, std::istream& ld,
                          const std::string& ld_path) {
  std::vector<std::array<double, 3>> list;
  std::string line;
  int lineno = 0;
  while (std::getline(models, line)) {
    ++lineno;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = models_path + " line " + std::to_string(lineno);
    const std::vector<double> v = numbers_of(line, where);
    if (v.size() != 3) throw std::runtime_error(where + ": " + std::to_string(v.size()) + " numbers, expected 3");
    // Log g and metallicity are stored times ten: "5750 45 -5" means 5750 K, log g 4.5 and [M/H] =
    // -0.5.
    list.push_back({v[0], v[1] / 10, v[2] / 10});
  }
  std::vector<std::array<double, 2>> xy;
  lineno = 0;
  while (std::getline(ld, line)) {
    ++lineno;
    if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = ld_path + " line " + std::to_string(lineno);
    const std::vector<double> v = numbers_of(line, where);
    if (v.size() != 11) throw std::runtime_error(where + ": " + std::to_string(v.size()) + " numbers, expected 11");
    // The fourth and fifth numbers become a and b, which Impl::law uses as the factors of (1 - mu)
    // and (1 - sqrt(mu)).
    xy.push_back({v[3], v[4]});
  }
  // One line too many or too few would shift every later pair, so the counts have to agree before
  // anything is stored.
  if (xy.size() != list.size())
    throw std::runtime_error(ld_path + ": " + std::to_string(xy.size()) + " models, but " + models_path + " lists " +
                             std::to_string(list.size()));
  LawGrid out;
  // Only the solar models reach the axes, but the list keeps the others because its index must
  // still match xy.
  for (const auto& m : list)
    if (std::abs(m[2]) < 1e-9) {
      out.teff.push_back(m[0]);
      out.log_g.push_back(m[1]);
    }
  if (out.teff.empty()) throw std::runtime_error(models_path + ": no model at [M/H] = 0");
  for (auto* v : {&out.teff, &out.log_g}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  const std::size_t ng = out.log_g.size();
  out.a.assign(out.teff.size() * ng, kNaN);
  out.b.assign(out.teff.size() * ng, kNaN);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The exact opposite of the test that filled the axes, so every model that gets past it has
    // its place on both of them.
    if (std::abs(list[i][2]) >= 1e-9) continue;
    const auto it =
        static_cast<std::size_t>(std::lower_bound(out.teff.begin(), out.teff.end(), list[i][0]) - out.teff.begin());
    const auto ig = static_cast<std::size_t>(std::lower_bound(out.log_g.begin(), out.log_g.end(), list[i][1] - 1e-9) -
                                             out.log_g.begin());
    out.a[it * ng + ig] = xy[i][0];
    out.b[it * ng + ig] = xy[i][1];
  }
  return out;
}

// Where intervals overlap, the first that holds t is used. An interval with t_lo of 0 counts as
// empty, and nullopt tells the caller that this log g node has no model at t. The polynomial's
// variable is the fraction of the interval, 0 to 1.
std::optional<double> WdBand::log_model(std::size_t node, double t) const {
  for (const Interval& iv : model[node])
    if (iv.t_lo > 0 && t >= iv.t_lo && t <= iv.t_hi) return legendre_series(iv.c, (t - iv.t_lo) / (iv.t_hi - iv.t_lo));
  return std::nullopt;
}

// The intervals overlap, so 5500 K lies in both 1800-5600 and 5400-20100; the first is taken.
// Unlike log_model this throws outside the table, below 500 K or above 500300 K.
double WdBand::log_planck(double t) const {
  for (const Interval& iv : planck)
    if (t >= iv.t_lo && t <= iv.t_hi) return legendre_series(iv.c, (t - iv.t_lo) / (iv.t_hi - iv.t_lo));
  throw std::out_of_range("blackbody table does not hold " + std::to_string(t) + " K");
}

std::optional<double> WdBand::ratio(std::size_t node, double t) const {
  const auto m = log_model(node, t);
  if (!m) return std::nullopt;
  // The logs are subtracted before the power is taken, so only their difference matters: equal
  // logs give pi, and a difference of -0.497 gives 1.
  return kPi * std::pow(10.0, *m - log_planck(t));
}

// The lines of the intensity file carry no labels, so meaning comes from position alone:
// abundance, then band, then log g, then temperature interval, the last running fastest. The
// result follows the order of bands, which must not repeat, as only the first match is filled.
std::vector<WdBand> read_wd_tables(std::istream& atm, const std::string& atm_path, std::istream& planck,
                                   const std::string& planck_path, const std::vector<int>& bands) {
  constexpr int kAbund = 19, kBandsInTable = 25, kLogG = 11, kIntervals = 4;
  constexpr int kSolar = 5;  // +1.0, +0.5, +0.3, +0.2, +0.1, 0.0, ...
  for (int b : bands)
    if (b < 1 || b > kBandsInTable)
      throw std::invalid_argument("Wilson-Devinney band " + std::to_string(b) + " is not 1-25");
  std::vector<WdBand> out(bands.size());
  std::string line;
  int lineno = 0;
  const int first = kSolar * kBandsInTable * kLogG * kIntervals;
  const int last = first + kBandsInTable * kLogG * kIntervals;
  while (lineno < last && std::getline(atm, line)) {
    const int idx = lineno++;
    if (idx < first) continue;
    const int rel = idx - first;
    const int band = rel / (kLogG * kIntervals) + 1;
    const auto it = std::find(bands.begin(), bands.end(), band);
    if (it == bands.end()) continue;
    const std::string where = atm_path + " line " + std::to_string(lineno);
    const std::vector<double> v = numbers_of(line, where);
    // Two interval limits followed by ten Legendre coefficients.
    if (v.size() != 12) throw std::runtime_error(where + ": " + std::to_string(v.size()) + " numbers, expected 12");
    WdBand::Interval& iv =
        out[static_cast<std::size_t>(it - bands.begin())]
            .model[static_cast<std::size_t>(rel / kIntervals % kLogG)][static_cast<std::size_t>(rel % kIntervals)];
    iv.t_lo = v[0];
    iv.t_hi = v[1];
    std::copy(v.begin() + 2, v.end(), iv.c.begin());
  }
  if (lineno < last)
    throw std::runtime_error(atm_path + ": ends at line " + std::to_string(lineno) + ", expected " +
                             std::to_string(kAbund * kBandsInTable * kLogG * kIntervals) + " lines");
  // Read as one stream of numbers, so line breaks in this file do not matter; errors give the
  // number's position instead of a line.
  std::vector<double> pl;
  std::string tok;
  while (planck >> tok) pl.push_back(parse_number(tok, planck_path + " number " + std::to_string(pl.size() + 1)));
  if (pl.size() != static_cast<std::size_t>(kBandsInTable * 5 * 10))
    throw std::runtime_error(planck_path + ": " + std::to_string(pl.size()) + " numbers, expected 1250");
  // This file holds coefficients only, so the temperature limits are given here, in the order of
  // its blocks.
  constexpr std::array<std::array<double, 2>, 5> kPlanckIntervals{
      {{500, 2000}, {1800, 5600}, {5400, 20100}, {19900, 100100}, {99900, 500300}}};
  for (std::size_t i = 0; i < bands.size(); ++i)
    for (std::size_t k = 0; k < 5; ++k) {
      WdBand::Interval& iv = out[i].planck[k];
      iv.t_lo = kPlanckIntervals[k][0];
      iv.t_hi = kPlanckIntervals[k][1];
      // Ten coefficients per interval and five intervals per band: band 7, interval 1 starts at
      // ((7 - 1) * 5 + 1) * 10 = 310.
      const std::size_t base = (static_cast<std::size_t>(bands[i] - 1) * 5 + k) * 10;
      std::copy(pl.begin() + static_cast<long>(base), pl.begin() + static_cast<long>(base + 10), iv.c.begin());
    }
  return out;
}

// Entry b has to describe standard_bands()[b], because Impl looks up kSources and the band samples
// with the same index.
std::span<const BandSource> band_sources() { return kSources; }

// ---- the table --------------------------------------------------------------------------------

struct AtmosphereTable::Impl {
  PhysicsOptions physics;
  // set_nodes skips a node of this name, and ratio and profile refuse it as a direct source, so
  // the band is rebuilt from its neighbours and can be compared with its own table.
  std::string left_out;                         // a node band dropped for a leave-one-out check
  std::vector<LawGrid> ld;                      // in the order of the table's columns (kCsColumns, kCkColumns)
  std::vector<WdBand> wd;                       // in the order of kWdBands
  std::vector<std::size_t> wd_nodes, ld_nodes;  // indices into kWdBands / the columns, ascending lambda
  // Parallel to wd_nodes and ld_nodes: entry k is the wavelength of node k, in Angstrom.
  std::vector<double> wd_lambda, ld_lambda;
  std::vector<BandSamples> samples;  // per standard band

  static double node_lambda(const Node& n) {
    return n.standard_band.empty() ? n.lambda : band_pivot(standard_bands()[band_index(n.standard_band)]);
  }
  template <std::size_t N>
  void set_nodes(const std::array<Node, N>& nodes, std::vector<std::size_t>& idx, std::vector<double>& lambda,
                 auto index_of) const {
    // Sorting pairs by wavelength keeps each index with its wavelength and gives the ascending
    // order that hat_weights needs. The results are appended, so both output vectors must start
    // empty.
    std::vector<std::pair<double, std::size_t>> v;
    for (const Node& n : nodes)
      if (n.name != left_out) v.emplace_back(node_lambda(n), index_of(n.name));
    std::sort(v.begin(), v.end());
    for (const auto& [l, i] : v) {
      lambda.push_back(l);
      idx.push_back(i);
    }
  }

  // Weights of the wavelength nodes for standard band b at temperature t: the hat functions
  // averaged over the band's response times the photon blackbody.
  std::vector<double> node_weights(std::size_t b, double t, const std::vector<double>& lambda) const {
    // The hat functions sum to 1 at each wavelength, so after division by total the weights sum to
    // 1 as well. A cooler t moves the weight towards the redder nodes.
    const BandSamples& s = samples[b];
    std::vector<double> w(lambda.size(), 0.0), hat;
    double total = 0;
    for (std::size_t j = 0; j < s.lambda.size(); ++j) {
      const double e = s.weight[j] * photon_planck(s.lambda[j], t);
      total += e;
      hat_weights(lambda, s.lambda[j], hat);
      for (std::size_t k = 0; k < w.size(); ++k) w[k] += e * hat[k];
    }
    for (double& x : w) x /= total;
    return w;
  }

  double band_blackbody(std::size_t b, double t) const {
    const BandSamples& s = samples[b];
    double sum = 0;
    for (std::size_t j = 0; j < s.lambda.size(); ++j) sum += s.weight[j] * photon_planck(s.lambda[j], t);
    return sum;
  }

  // WD ratio of band wd[i] at log g node g, falling back to the nearest node that holds t.
  double wd_ratio(std::size_t i, std::size_t g, double t) const {
    // Tries g, then g + 1, g - 1, g + 2 and so on, so at equal distance the higher log g wins. A
    // wrapped index fails the range test and is skipped.
    for (std::size_t d = 0; d < kLogGNodes.size(); ++d) {
      for (const std::size_t gg : {g + d, g - d}) {  // g - d wraps to a huge value when d > g
        if (gg >= kLogGNodes.size()) continue;
        if (const auto r = wd[i].ratio(gg, t)) return *r;
      }
    }
    throw std::runtime_error("Wilson-Devinney table holds no log g for " + std::to_string(t) + " K");
  }
  // Linear in log g between two nodes: 4.3 gives pos 8.6, so 0.4 of the node at 4.0 plus 0.6 of
  // the one at 4.5. Capping g0 at 9 keeps g0 + 1 valid at log g 5 and above, where fr becomes 1.
  double wd_ratio_at(std::size_t i, double lg, double t) const {
    const double pos = std::clamp(lg / 0.5, 0.0, 10.0);
    const auto g0 = std::min(static_cast<std::size_t>(pos), std::size_t{9});
    const double fr = pos - static_cast<double>(g0);
    return (1 - fr) * wd_ratio(i, g0, t) + fr * wd_ratio(i, g0 + 1, t);
  }

  // The law's two coefficients of column i at log g node value lg (one of the grid's), linear in
  // T (clamped to the table's range); a missing node takes the nearest log g that has both.
  std::pair<double, double> ld_pair(std::size_t i, double lg_node, double t) const {
    const LawGrid& p = ld[i];
    const double tc = std::clamp(t, p.teff.front(), p.teff.back());
    auto hi = static_cast<std::size_t>(std::upper_bound(p.teff.begin(), p.teff.end(), tc) - p.teff.begin());
    // At the hottest temperature upper_bound returns the end; the clamp falls back to the last
    // interval with fr = 1. The axis needs at least two temperatures.
    hi = std::clamp<std::size_t>(hi, 1, p.teff.size() - 1);
    const std::size_t lo = hi - 1;
    const double fr = (tc - p.teff[lo]) / (p.teff[hi] - p.teff[lo]);
    // The small margin finds the node despite rounding. A value above the table's highest log g
    // gives g = ng, and the search below then walks down to the top row.
    const auto g =
        static_cast<std::size_t>(std::lower_bound(p.log_g.begin(), p.log_g.end(), lg_node - 1e-9) - p.log_g.begin());
    const std::size_t ng = p.log_g.size();
    // Both coefficients must exist at both temperatures for the same log g, so values from
    // different gravities are never mixed within one pair.
    for (std::size_t d = 0; d <= ng; ++d) {
      for (const std::size_t gg : {g + d, g - d}) {
        if (gg >= ng) continue;
        const double a0 = p.a[lo * ng + gg], a1 = p.a[hi * ng + gg];
        const double b0 = p.b[lo * ng + gg], b1 = p.b[hi * ng + gg];
        if (std::isnan(a0) || std::isnan(a1) || std::isnan(b0) || std::isnan(b1)) continue;
        return {(1 - fr) * a0 + fr * a1, (1 - fr) * b0 + fr * b1};
      }
    }
    throw std::runtime_error("limb-darkening table holds no log g for " + std::to_string(t) + " K");
  }
  // Both laws give 1 at mu = 1. For the square-root law with a = 0.2 and b = 0.5, mu = 0.25 gives
  // 1 - 0.15 - 0.25 = 0.6.
  double law(std::pair<double, double> ab, double mu) const {
    if (physics.ld_law == LimbDarkeningLaw::sqrt) return 1 - ab.first * (1 - mu) - ab.second * (1 - std::sqrt(mu));
    return 1 - ab.first * (1 - std::pow(mu, ab.second));
  }

  // A miss is a logic_error because the names come from the constant lists above, not from input.
  static std::size_t wd_index(std::string_view n) {
    for (std::size_t i = 0; i < kWdBands.size(); ++i)
      if (kWdBands[i].name == n) return i;
    throw std::logic_error("no Wilson-Devinney band " + std::string(n));
  }
  template <std::size_t N>
  static std::size_t column_index(const std::array<LdColumn, N>& cols, std::string_view n) {
    for (std::size_t i = 0; i < N; ++i)
      if (cols[i].name == n) return i;
    throw std::logic_error("no limb-darkening column " + std::string(n));
  }
  std::size_t ld_index(std::string_view n) const {
    return physics.ld_table == LimbDarkeningTable::ck2004 ? column_index(kCkColumns, n) : column_index(kCsColumns, n);
  }
  std::string_view ld_source(std::size_t b) const {
    return physics.ld_table == LimbDarkeningTable::ck2004 ? kSources[b].ck2004 : kSources[b].limb_darkening;
  }

  // Normal intensity over the band's blackbody at log g lg (any value: interpolated).
  double ratio(std::size_t b, double t, double lg) const {
    // A band with its own entry in the table is read directly; otherwise the ratios of the nodes
    // are averaged. Averaging ratios instead of intensities keeps the blackbody's steep change
    // with wavelength out of the interpolation, since load multiplies by the band's own blackbody
    // afterwards.
    const BandSource& src = kSources[b];
    if (!src.intensity.empty() && src.intensity != left_out) return wd_ratio_at(wd_index(src.intensity), lg, t);
    const std::vector<double> w = node_weights(b, t, wd_lambda);
    double r = 0;
    for (std::size_t k = 0; k < w.size(); ++k)
      if (w[k] != 0) r += w[k] * wd_ratio_at(wd_nodes[k], lg, t);
    return r;
  }
  // The law's I(mu) / I(1) at log g node value lg and the given mu values.
  void profile(std::size_t b, double t, double lg, const std::vector<double>& mus, std::vector<double>& out) const {
    // The zeros are needed because the interpolating branch below adds to out.
    out.assign(mus.size(), 0.0);
    const std::string_view src = ld_source(b);
    if (!src.empty() && src != left_out) {
      const auto ab = ld_pair(ld_index(src), lg, t);
      for (std::size_t q = 0; q < mus.size(); ++q) out[q] = law(ab, mus[q]);
      return;
    }
    const std::vector<double> w = node_weights(b, t, ld_lambda);
    // Curves are mixed, not coefficients, because the power-2 law is not linear in its exponent.
    // As the weights sum to 1, the mixed curve is still 1 at mu = 1.
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (w[k] == 0) continue;
      const auto ab = ld_pair(ld_nodes[k], lg, t);
      for (std::size_t q = 0; q < mus.size(); ++q) out[q] += w[k] * law(ab, mus[q]);
    }
  }
};

namespace {

// The fine temperature grid: 1 % steps from kTFloor to 3500 K, then every interval of 250 K nodes
// split in ten up to 13000 K, then 1 % steps again.
std::vector<double> fine_temperatures() {
  std::vector<double> t;
  // Stopping at 3482.5 K avoids a step that falls almost on top of the 3500 K node. The whole grid
  // must ascend strictly, because locate searches it and divides by the spacing.
  for (double x = kTFloor; x < kTMin * 0.995; x *= 1.01) t.push_back(x);
  for (double x = kTMin; x < 13000 - 1e-9; x += 25) t.push_back(x);
  for (double x = 13000; x < kTMax; x *= 1.01) t.push_back(x);
  // The loop above ends below kTMax, so the upper limit is added once and closes the range
  // exactly.
  t.push_back(kTMax);
  return t;
}

}  // namespace

std::shared_ptr<const AtmosphereTable> AtmosphereTable::load(const PhysicsOptions& p) {
  return load_leaving_out(p, "");
}

// Parses the tables into Impl first and then fills the fine grid from it. Any failure throws
// before a table is returned, so callers never hold one that is half filled.
std::shared_ptr<const AtmosphereTable> AtmosphereTable::load_leaving_out(const PhysicsOptions& p,
                                                                         std::string_view band) {
  check_physics(p);
  auto impl = std::make_shared<Impl>();
  impl->physics = p;
  impl->left_out = std::string(band);
  for (const Band& b : standard_bands()) impl->samples.push_back(sample_band(b));
  const std::string root = p.tables + "/";
  if (p.ld_table == LimbDarkeningTable::cs2022) {
    impl->ld.resize(kCsColumns.size());
    for (const std::string_view file : {"Table1", "Table2", "Table3"}) {
      std::vector<std::string> cols;
      std::vector<std::size_t> where;
      // Gathers the columns that live in this table so that it is parsed once; where remembers
      // their places in kCsColumns, and g[k] belongs at where[k].
      for (std::size_t i = 0; i < kCsColumns.size(); ++i)
        if (kCsColumns[i].file == file) {
          cols.emplace_back(kCsColumns[i].column);
          where.push_back(i);
        }
      const std::string path = root + "claret_southworth_2022_power2_atlas/" + std::string(file);
      std::ifstream in = open_table(path);
      std::vector<LawGrid> g = read_power2_table(in, path, cols);
      for (std::size_t k = 0; k < where.size(); ++k) impl->ld[where[k]] = std::move(g[k]);
    }
    impl->set_nodes(kCsNodes, impl->ld_nodes, impl->ld_lambda,
                    [](std::string_view n) { return Impl::column_index(kCsColumns, n); });
  } else if (p.ld_table == LimbDarkeningTable::ck2004) {
    const std::string models_path = root + "phoebe_legacy_ld_ck2004/models.list";
    for (const LdColumn& c : kCkColumns) {
      const std::string path = root + "phoebe_legacy_ld_ck2004/" + std::string(c.file) + ".ld";
      // The list of models is opened again for each column because the reader consumes the stream
      // to its end.
      std::ifstream models = open_table(models_path), in = open_table(path);
      impl->ld.push_back(read_ck2004_table(models, models_path, in, path));
    }
    impl->set_nodes(kCkNodes, impl->ld_nodes, impl->ld_lambda,
                    [](std::string_view n) { return Impl::column_index(kCkColumns, n); });
  }
  if (p.atmosphere == AtmosphereModel::wd2003) {
    const std::string atm_path = root + "wd_atmcof_intensities/atmcof.dat";
    const std::string planck_path = root + "wd_atmcof_intensities/atmcofplanck.dat";
    std::ifstream atm = open_table(atm_path), planck = open_table(planck_path);
    std::vector<int> ids;
    // Passing the ids in the order of kWdBands is what lets wd_index give the position in wd.
    for (const WdBandId& b : kWdBands) ids.push_back(b.index);
    impl->wd = read_wd_tables(atm, atm_path, planck, planck_path, ids);
    impl->set_nodes(kWdNodes, impl->wd_nodes, impl->wd_lambda, &Impl::wd_index);
  }

  std::shared_ptr<AtmosphereTable> table(new AtmosphereTable());
  table->physics_ = p;
  table->basis_ = p.ld_law == LimbDarkeningLaw::grey ? IntensityBasis::mu_powers : IntensityBasis::half_powers;
  const std::vector<double> ts = fine_temperatures();
  const std::size_t nt = ts.size(), ng = kLogGNodes.size(), nb = standard_bands().size();
  // Indexed by band, temperature, log g and term, the last running fastest; coefficients steps
  // through it with the same strides.
  table->ld_.assign(nb * nt * ng * kLdTerms, 0.0);
  const ProfileFitter fitter;
  std::vector<double> check_mu(101);
  for (std::size_t j = 0; j < check_mu.size(); ++j) check_mu[j] = static_cast<double>(j) / 100;
  const IntensityTable& grey = IntensityTable::instance();
  std::vector<double> prof, check;
  for (std::size_t b = 0; b < nb; ++b) {
    for (std::size_t it = 0; it < nt; ++it) {
      const double t = ts[it];
      // At 2000 K the law and the ratio are read at 3500 K, while band_blackbody below still gets
      // 2000 K, so the intensity goes on falling with temperature.
      const double tt = std::max(t, kTMin);  // the temperature the tables are read at
      const LdCoefficients gc = grey.coefficients(b, t);
      // Every power of mu is 1 at mu = 1, so the sum of the coefficients is the normal intensity.
      double grey1 = 0;
      for (double c : gc) grey1 += c;
      for (std::size_t ig = 0; ig < ng; ++ig) {
        const double lg = kLogGNodes[ig];
        LdCoefficients c{};
        if (p.ld_law == LimbDarkeningLaw::grey) {  // the grey atmosphere's own polynomial
          for (std::size_t k = 0; k < kLdTerms; ++k) c[k] = gc[k] / grey1;
        } else {
          impl->profile(b, tt, lg, fitter.mu, prof);
          c = fitter.fit(prof);
          // Records the largest gap between the fitted curve and the tabulated law at 101 mu
          // values, limb and centre included. It covers only this range of temperature and log g
          // and does not affect the table.
          if (t >= 4000 && t <= 8000 && lg >= 3 && lg <= 5) {
            impl->profile(b, tt, lg, check_mu, check);
            for (std::size_t j = 0; j < check_mu.size(); ++j)
              table->max_fit_error_ =
                  std::max(table->max_fit_error_,
                           std::abs(evaluate_intensity(c, IntensityBasis::half_powers, check_mu[j]) - check[j]));
          }
        }
        const double normal =
            p.atmosphere == AtmosphereModel::grey ? grey1 : impl->band_blackbody(b, t) * impl->ratio(b, tt, lg);
        // The fit need not reach exactly 1 at mu = 1, so i1 moves from the shape to the intensity.
        // With normal = 100 and i1 = 0.99, row[0] holds ln 99 and a coefficient 0.3 becomes 0.303;
        // their product is still 30, so the fitted flux is kept.
        double i1 = 0;
        for (double x : c) i1 += x;
        double* row = &table->ld_[((b * nt + it) * ng + ig) * kLdTerms];
        // Stored as a logarithm because intensity varies by large factors with temperature. The
        // constant term is not stored, since coefficients recovers it from the others.
        row[0] = std::log(normal * i1);
        for (std::size_t k = 1; k < kLdTerms; ++k) row[k] = c[k] / i1;
      }
    }
  }
  table->fine_t_ = ts;
  // Handed over last, since the loop above still uses it; law_profile and normal_ratio need it
  // later.
  table->impl_ = std::move(impl);
  return table;
}

// Values outside the grid are clamped, not rejected. The position does not depend on the band, so
// one result can serve coefficients for several bands.
AtmosphereTable::GridPos AtmosphereTable::locate(double t, double log_g) const {
  GridPos pos;
  const double tc = std::clamp(t, fine_t_.front(), fine_t_.back());
  auto hi = static_cast<std::size_t>(std::upper_bound(fine_t_.begin(), fine_t_.end(), tc) - fine_t_.begin());
  hi = std::clamp<std::size_t>(hi, 1, fine_t_.size() - 1);
  pos.it = hi - 1;
  // The fraction is linear in ln T, which together with the stored ln of intensity makes the
  // interpolation a power law in T.
  pos.ft = (std::log(tc) - std::log(fine_t_[pos.it])) / (std::log(fine_t_[hi]) - std::log(fine_t_[pos.it]));
  const double g = std::clamp(log_g / 0.5, 0.0, 10.0);
  // Capped at 9 because coefficients reads the next log g row as well; at log g 5 this gives ig =
  // 9 and fg = 1.
  pos.ig = std::min(static_cast<std::size_t>(g), std::size_t{9});
  pos.fg = g - static_cast<double>(pos.ig);
  return pos;
}

// Bilinear mix of the four surrounding cells. pos must come from locate, as neither it nor band is
// checked here.
LdCoefficients AtmosphereTable::coefficients(std::size_t band, GridPos pos) const {
  const std::size_t nt = fine_t_.size(), ng = kLogGNodes.size();
  const double* r00 = &ld_[((band * nt + pos.it) * ng + pos.ig) * kLdTerms];
  const double* r01 = r00 + kLdTerms;       // next log g
  const double* r10 = r00 + ng * kLdTerms;  // next temperature
  const double* r11 = r10 + kLdTerms;
  const double w00 = (1 - pos.ft) * (1 - pos.fg), w01 = (1 - pos.ft) * pos.fg, w10 = pos.ft * (1 - pos.fg),
               w11 = pos.ft * pos.fg;
  auto mix = [&](std::size_t k) { return w00 * r00[k] + w01 * r01[k] + w10 * r10[k] + w11 * r11[k]; };
  // Averaging logs gives a geometric mean: halfway between 100 and 400 the result is 200.
  const double i1 = std::exp(mix(0));
  LdCoefficients c{};
  double rest = 0;
  for (std::size_t k = 1; k < kLdTerms; ++k) {
    const double ck = mix(k);
    c[k] = i1 * ck;
    rest += ck;
  }
  // The normalised coefficients sum to 1, so the constant term is what the others leave over. This
  // makes the returned coefficients sum to i1, the intensity at mu = 1.
  c[0] = i1 * (1 - rest);
  return c;
}

// Gives I(mu) / I(1) from the source law itself, without the polynomial fit or the fine
// temperature grid, so it can serve as a check on coefficients.
double AtmosphereTable::law_profile(std::size_t band, double t, double log_g, double mu) const {
  if (physics_.ld_law == LimbDarkeningLaw::grey) {
    const LdCoefficients c = IntensityTable::instance().coefficients(band, t);
    double i1 = 0;
    for (double x : c) i1 += x;
    return evaluate_intensity(c, IntensityBasis::mu_powers, mu) / i1;
  }
  const double pos = std::clamp(log_g / 0.5, 0.0, 10.0);
  const auto g0 = std::min(static_cast<std::size_t>(pos), std::size_t{9});
  const double fr = pos - static_cast<double>(g0);
  std::vector<double> a, b;
  // profile takes only log g node values, so the law is evaluated at the two neighbouring nodes
  // and mixed here.
  impl_->profile(band, t, kLogGNodes[g0], {mu}, a);
  impl_->profile(band, t, kLogGNodes[g0 + 1], {mu}, b);
  return (1 - fr) * a[0] + fr * b[0];
}

// A grey atmosphere has no table ratio and gives NaN. Otherwise t is passed on as it is, not
// raised to kTMin as in load, and the lookup throws where no log g node holds that temperature.
double AtmosphereTable::normal_ratio(std::size_t band, double t, double log_g) const {
  if (physics_.atmosphere == AtmosphereModel::grey) return std::nan("");
  return impl_->ratio(band, t, log_g);
}

}  // namespace cbfit::synth
