/*
 * Finds settings keys the program does not know and fills in the settings a run used. A key is
 * first looked up exactly; on a miss its edit distance to each known key picks the one named in
 * the warning. The filled settings are built on a copy, so the caller's object stays as read.
 */
#include "inputs/settings_keys.h"

#include <algorithm>
#include <numeric>

#include "inputs/settings.h"

namespace cbfit {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::size_t key_distance(std::string_view a, std::string_view b) noexcept {
  // One row of the edit-distance table at a time.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      // At this point row[j - 1] already belongs to the current row, while above and diagonal
      // still hold the previous one. "sed" against "seed" ends at 1, a single insertion.
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string_view nearest_known_key(std::string_view key) noexcept {
  std::string_view best = kKnownSettingsKeys.front();
  std::size_t best_distance = key_distance(key, best);
  for (const std::string_view known : kKnownSettingsKeys) {
    const std::size_t d = key_distance(key, known);
    // The strict comparison keeps the earlier key on a tie: an empty key is 1 away from both "q"
    // and "f" and gets "q".
    if (d < best_distance) {
      best = known;
      best_distance = d;
    }
  }
  return best;
}

std::vector<std::string> unknown_key_warnings(const nlohmann::json& settings) {
  std::vector<std::string> lines;
  if (!settings.is_object()) return lines;
  for (const auto& [key, value] : settings.items()) {
    // The lookup minds letter case, so "Seed" is reported although its distance to "seed" is 0.
    if (std::find(kKnownSettingsKeys.begin(), kKnownSettingsKeys.end(), key) != kKnownSettingsKeys.end()) continue;
    lines.push_back("warning: data.json: unknown key \"" + key + "\" is ignored (the nearest known key is \"" +
                    std::string(nearest_known_key(key)) + "\")");
  }
  return lines;
}

nlohmann::json settings_with_defaults(const nlohmann::json& settings, const FitOptions& options, std::uint64_t seed) {
  nlohmann::json filled = settings;
  if (!filled.contains("default_sigma")) filled["default_sigma"] = kDefaultSigma;
  // Overwritten even when the settings hold a value, unlike the two defaults that are set only
  // when absent.
  filled["posterior"] = options.posterior == PosteriorMode::full ? "full" : "refine";
  filled["model_error"] = options.model_error;
  filled["moves"] = options.moves == SamplerMoves::mixed ? "mixed" : "stretch";
  filled["seed"] = seed;
  if (!filled.contains("vector_figures")) filled["vector_figures"] = false;
  return filled;
}

}  // namespace cbfit
