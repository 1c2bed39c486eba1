#pragma once
// What a chain store (sampler/chain_store.h) holds, for readers that want names: attributes of its group "mcmc"
// that emcee's HDFBackend does not read, written after the run and read back by name.
//
// Ownership: each call opens and closes the file itself. Threads: HDF5 calls on the calling
// thread, one at a time per file. Errors: OutputError naming the file when it cannot be opened,
// written or read back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cbfit {

// What a store holds, for readers that want names: attributes of group "mcmc" that emcee's
// HDFBackend does not read. "parameter_names" and "bands" are 1-D arrays of variable-length UTF-8
// text (the free parameters in chain order; the bands of the run), "burn_in" a uint64 (the
// leading steps that the run's figures and summaries leave out), "stage" ("1" or "2") and
// "mode" ("refine" or "full") text.
struct ChainDescription {
  std::vector<std::string> parameter_names;
  std::vector<std::string> bands;
  std::uint64_t burn_in = 0;
  std::string stage;
  std::string mode;
};
// Writes the description into the existing store at `path`, replacing one written before.
void describe_chain_store(const std::filesystem::path& path, const ChainDescription& description);
// The description of the store at `path`, or nothing when it has none.
[[nodiscard]] std::optional<ChainDescription> read_chain_description(const std::filesystem::path& path);

}  // namespace cbfit
