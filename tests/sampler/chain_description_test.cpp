// The description attributes of a chain store: written beside emcee's layout, read back, replaced.
#include <gtest/gtest.h>
#include <hdf5.h>

#include "sampler/chain_store.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

TEST(ChainDescription, NamesTheContentsWithoutDisturbingTheStepsAndCanBeReplaced) {
  const testing::TempDir dir;
  const auto path = dir / "step2.h5";
  {
    ChainStore store = ChainStore::reset(path, 2, 2);
    const std::vector<double> positions{1, 2, 3, 4}, log_probs{-1, -2}, accepted{0, 1};
    store.append_step(positions, log_probs, accepted);
    store.set_seed(7);
  }
  EXPECT_FALSE(read_chain_description(path).has_value());

  describe_chain_store(path, ChainDescription{{"q", "SDSS_g_l3"}, {"SDSS_g", "Gaia_G"}, 0, "2", "refine"});
  describe_chain_store(path, ChainDescription{{"q", "ZTF_r_l3"}, {"ZTF_r"}, 125, "2", "full"});  // replaces
  const std::optional<ChainDescription> d = read_chain_description(path);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->parameter_names, (std::vector<std::string>{"q", "ZTF_r_l3"}));
  EXPECT_EQ(d->bands, std::vector<std::string>{"ZTF_r"});
  EXPECT_EQ(d->burn_in, 125u);
  EXPECT_EQ(d->stage, "2");
  EXPECT_EQ(d->mode, "full");

  // What emcee's reader uses is untouched.
  const Chain chain = read_chain(path);
  EXPECT_EQ(chain.steps, 1u);
  EXPECT_EQ(chain.data, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(read_seed(path), 7u);

  // The names are UTF-8 text of variable length, as h5py reads them as str.
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t attr = H5Aopen_by_name(file, "mcmc", "parameter_names", H5P_DEFAULT, H5P_DEFAULT);
  const hid_t type = H5Aget_type(attr);
  EXPECT_TRUE(H5Tis_variable_str(type) > 0);
  EXPECT_EQ(H5Tget_cset(type), H5T_CSET_UTF8);
  H5Tclose(type);
  H5Aclose(attr);
  H5Fclose(file);

  try {
    describe_chain_store(dir / "missing.h5", ChainDescription{});
    ADD_FAILURE();
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.h5"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace cbfit
