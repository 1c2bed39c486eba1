// The header line of the posterior sample table.
#include <gtest/gtest.h>

#include "results/sample_table.h"

namespace cbfit {
namespace {

// Compares the header line built from a list of band names with the full expected text, including
// the line break, for two bands, none, and a list with a repeated and an empty name.
struct HeaderCase {
  const char* name;
  std::vector<std::string> bands;
  std::string header;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class SampleTableHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SampleTableHeader, SharedThenThirdLightsThenLuminositiesBandByBandThenRadii) {
  const HeaderCase& c = GetParam();
  EXPECT_EQ(sample_table_header(c.bands), c.header);
  // 12 + 3B names, one line.
  std::size_t commas = 0;
  // Counting commas counts columns only while no band name holds a comma.
  for (char ch : c.header) commas += ch == ',' ? 1 : 0;
  // Nine shared names plus r1, r2 and pot make 12, and each band adds l3, l1 and l2: two bands
  // give 18 names and 17 commas.
  EXPECT_EQ(commas + 1, 12 + 3 * c.bands.size());
}

// Repeated bands keep their repeated columns, and an empty name leaves just the suffix, as in
// "_l3".
INSTANTIATE_TEST_SUITE_P(
    Bands, SampleTableHeader,
    ::testing::Values(HeaderCase{"TwoBands",
                                 {"SDSS_g", "SDSS_r"},
                                 "q,t1,incl,t2_t1,f,colat,long,radius,relteff,SDSS_g_l3,SDSS_r_l3,"
                                 "SDSS_g_l1,SDSS_g_l2,SDSS_r_l1,SDSS_r_l2,r1,r2,pot\n"},
                      HeaderCase{"NoBands", {}, "q,t1,incl,t2_t1,f,colat,long,radius,relteff,r1,r2,pot\n"},
                      HeaderCase{"BandTwiceAndEmptyName",
                                 {"SDSS_i", "", "SDSS_i"},
                                 "q,t1,incl,t2_t1,f,colat,long,radius,relteff,SDSS_i_l3,_l3,SDSS_i_l3,"
                                 "SDSS_i_l1,SDSS_i_l2,_l1,_l2,SDSS_i_l1,SDSS_i_l2,r1,r2,pot\n"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace cbfit
