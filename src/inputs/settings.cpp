/*
 * Turns the JSON settings file into checked, typed values. read_run_settings chains two steps:
 * read_settings yields a JSON object of bounded depth, and parse_run_settings takes the typed
 * values out of it and then keeps the object itself. The setting_ functions look up one key at a
 * time in such an object, so they also serve keys that have no field in RunSettings. A failed
 * check throws InputError, so no partly checked RunSettings is returned.
 */
#include "inputs/settings.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "inputs/input_file.h"
#include "util/errors.h"
#include "util/number_text.h"

namespace cbfit {
namespace {

// The lookups below receive the JSON object without its path, so messages about a key carry this
// fixed name.
constexpr std::string_view kSettingsFile = "data.json";

// Being noreturn lets a function such as setting_count end with this call in place of a return
// value.
[[noreturn]] void fail(std::string_view key, std::string_view what) {
  throw InputError(key_place(kSettingsFile, key) + " " + std::string(what));
}

// Finds the key under which parsing fails (for a number beyond the range of a double, which the
// parser refuses), or under which the values nest deeper than kMaxSettingsDepth: walks the text
// as events and remembers the innermost key.
class FailingKeyFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string failing_key;  // empty when the failure lies outside any object member
  bool too_deep = false;    // the walk stopped at a value nested too deeply

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (deeper_than_allowed()) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    keys_.back() = name;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return value();
  }
  bool start_array(std::size_t) override {
    if (deeper_than_allowed()) return false;
    keys_.push_back(keys_.empty() ? std::string() : keys_.back());  // elements belong to the member
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // For {"a": {"b": [1, 1e309]}} the stack holds a, b, b at this point, so b is reported.
    if (!keys_.empty()) failing_key = keys_.back();
    return false;
  }

 private:
  // Returning true tells the parser to go on; the walk needs the structure, not the values.
  static bool value() { return true; }
  bool deeper_than_allowed() {
    // The container about to open is not on the stack yet: with 63 entries the 64th level still
    // passes, with 64 the next one is refused.
    if (keys_.size() < kMaxSettingsDepth) return false;
    too_deep = true;
    // The outermost entry holds the top-level key. It is empty when the outermost container is an
    // array, and read_settings then words its message without a key.
    failing_key = keys_.empty() ? std::string() : keys_.front();
    return true;
  }
  // One entry per open object or array. An object's entry starts empty and is overwritten by each
  // of its keys in turn, so the last entry belongs to the member being read.
  std::vector<std::string> keys_;
};

}  // namespace

// The reference points into `settings`, which must outlive it unchanged; do not pass a temporary.
// A key whose value is null counts as present.
const nlohmann::json& require_setting(const nlohmann::json& settings, std::string_view key) {
  const auto it = settings.find(key);
  if (it == settings.end()) fail(key, "is missing");
  return *it;
}

nlohmann::json read_settings(const std::filesystem::path& path) {
  // Only a regular file of sane size is read (a device or FIFO is named, never read or waited on).
  std::string text = read_whole_file(path, "run settings file");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  {
    // Before the value is built: everything that later walks it (copies, messages) recurses.
    FailingKeyFinder depth;
    (void)nlohmann::json::sax_parse(text, &depth);
    // A syntax error also ends the walk but leaves too_deep false; the parse below then stops at
    // the same error and reports it.
    if (depth.too_deep) {
      const std::string what = "nests arrays or objects deeper than " + std::to_string(kMaxSettingsDepth) + " levels";
      if (depth.failing_key.empty()) throw InputError(path.string() + ": the settings " + what);
      fail(depth.failing_key, "has a value that " + what);
    }
  }
  nlohmann::json settings;
  try {
    settings = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw InputError(path.string() + ": not valid JSON (" + e.what() + ")");
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for a double, such as 1e309: name the key it stands under.
    FailingKeyFinder finder;
    (void)nlohmann::json::sax_parse(text, &finder);
    if (finder.failing_key.empty()) throw InputError(path.string() + ": a number is not finite (" + e.what() + ")");
    fail(finder.failing_key, std::string("holds a number that is not finite (") + e.what() + ")");
  }
  // Text such as [1] or 3 is valid JSON too, but the lookups by key need an object.
  if (!settings.is_object()) throw InputError(path.string() + ": the settings must be one JSON object");
  return settings;
}

std::string quoted_setting(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced, since the default handler would throw while an error message is
  // being built.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() <= kMaxQuotedSettingBytes) return text;
  const std::size_t whole = text.size();
  // text[cut] is the first byte dropped. If a three-byte character starts at byte 79, byte 80 is a
  // continuation byte, so the cut moves back to 79 and the character goes as a whole.
  std::size_t cut = kMaxQuotedSettingBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  text.resize(cut);
  return text + "... (" + std::to_string(whole) + " bytes in all)";
}

// Each case reads the value as its stored type, so no accessor throws out of this noexcept
// function. A string is judged by its length alone: "false" and "0" both count as true.
bool json_truth(const nlohmann::json& value) noexcept {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

bool setting_phase_shift(const nlohmann::json& settings) {
  return json_truth(require_setting(settings, "phase_shift"));
}

double setting_default_sigma(const nlohmann::json& settings) {
  // Only an absent key gives the default; an explicit null is found here and refused as not a
  // number.
  const auto it = settings.find("default_sigma");
  if (it == settings.end()) return kDefaultSigma;
  if (!it->is_number()) fail("default_sigma", "must be a number");
  const double sigma = it->get<double>();
  // Written as a negation so that NaN, which fails every comparison, is refused as well.
  if (!(sigma > 0.0) || !std::isfinite(sigma))
    fail("default_sigma", "must be a positive number (the flux uncertainty of tables without an \"err\" column)");
  return sigma;
}

Range setting_range(const nlohmann::json& settings, std::string_view key) {
  const nlohmann::json& value = require_setting(settings, key);
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
    fail(key, "must be a range: an array of exactly two numbers [low, high]");
  const Range range{value[0].get<double>(), value[1].get<double>()};
  // Two finite bounds can still lie too far apart: [-1e308, 1e308] has a width of 2e308, which
  // overflows to infinity.
  if (!std::isfinite(range.low) || !std::isfinite(range.high) || !std::isfinite(range.high - range.low))
    fail(key, "must have finite bounds a finite distance apart");
  // Equal bounds pass and give a range of width zero.
  if (!(range.low <= range.high)) fail(key, "has its lower bound above its upper bound");
  return range;
}

std::size_t setting_count(const nlohmann::json& settings, std::string_view key) {
  const nlohmann::json& value = require_setting(settings, key);
  // The parser stores integers without a minus sign as unsigned, so -3 skips this branch and, like
  // 0, reaches the failure at the end.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > 0) return value.get<std::size_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Accepts 1e3 as 1000 and 4.0 as 4, while 2.5 differs from its floor. The upper bound stays
    // within the whole numbers that a double holds exactly.
    if (d >= 1.0 && d < 1e15 && std::floor(d) == d) return static_cast<std::size_t>(d);
  }
  fail(key, "must be a positive whole number");
}

std::optional<std::size_t> setting_threads(const nlohmann::json& settings) {
  // An explicit null counts as present, so it fails in setting_count instead of meaning no limit.
  if (!settings.contains("threads")) return std::nullopt;
  return setting_count(settings, "threads");
}

namespace {

std::map<std::string, GaussianPrior, std::less<>> read_priors(const nlohmann::json& document) {
  std::map<std::string, GaussianPrior, std::less<>> priors;
  const auto it = document.find("priors");
  if (it == document.end()) return priors;
  if (!it->is_object()) fail("priors", "must be an object from parameter name to [mean, sd]");
  for (const auto& [name, value] : it->items()) {
    const std::string where = "names \"" + name + "\", ";
    // The name is checked first because it serves below as a settings key of its own; otherwise a
    // misspelt name would be reported as a missing range.
    if (std::find(kSharedNames.begin(), kSharedNames.end(), name) == kSharedNames.end()) {
      std::string known;
      for (std::string_view n : kSharedNames) known.append(known.empty() ? "" : ", ").append(n);
      fail("priors", where + "which is not a shared parameter (" + known + ")");
    }
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
      fail("priors", where + "whose prior must be an array of two numbers [mean, sd]");
    const GaussianPrior prior{value[0].get<double>(), value[1].get<double>()};
    if (!std::isfinite(prior.mean) || !std::isfinite(prior.sd) || !(prior.sd > 0.0))
      fail("priors", where + "whose sd must be a positive number, not " + value[1].dump());
    const Range range = setting_range(document, name);  // a prior's parameter is free: its range is needed
    // Both ends count as inside: with the range [70, 90] a mean of 90 passes and 91 fails.
    if (!(range.low <= prior.mean && prior.mean <= range.high))
      fail("priors", where + "whose mean " + value[0].dump() + " lies outside its range [" + number_text(range.low) +
                         ", " + number_text(range.high) + "]");
    // Keys of a JSON object are unique, so emplace never meets a name already stored.
    priors.emplace(name, prior);
  }
  return priors;
}

}  // namespace

// Takes the object by value so that a caller can move it in. The checks run in a fixed order and
// stop at the first failure, so a file with several bad keys reports one per run.
RunSettings parse_run_settings(nlohmann::json document) {
  RunSettings out;
  out.phase_shift = setting_phase_shift(document);
  out.default_sigma = setting_default_sigma(document);
  if (const auto it = document.find("both_conventions"); it != document.end()) {
    // Stricter than "phase_shift": 1 or "yes" is refused here, not taken by its truth.
    if (!it->is_boolean()) fail("both_conventions", "must be true or false");
    out.both_conventions = it->get<bool>();
  }
  // An absent key leaves the optional empty, which stays distinct from a given range of [0, 0].
  if (document.contains("phase_offset")) {
    const Range r = setting_range(document, "phase_offset");
    if (!(r.low >= -0.5 && r.high <= 0.5)) fail("phase_offset", "must lie within [-0.5, 0.5] cycles");
    out.phase_offset = r;
  }
  if (document.contains("error_scale")) {
    const Range r = setting_range(document, "error_scale");
    // setting_range has already ensured low <= high, so a positive lower bound makes the whole
    // range positive.
    if (!(r.low > 0.0)) fail("error_scale", "must have a positive lower bound");
    out.error_scale = r;
  }
  out.priors = read_priors(document);
  // Must come last: the move takes the contents away from `document`, which the lookups above
  // read.
  out.document = std::move(document);
  return out;
}

RunSettings read_run_settings(const std::filesystem::path& path) { return parse_run_settings(read_settings(path)); }

}  // namespace cbfit
