// Flag values that OpenCV's stages cannot use are refused by Stitch with a message instead of
// ending the host program with a signal.
#include <gtest/gtest.h>

#include "detailed_stitcher_fixture.hpp"

namespace {

TEST(DetailedStitcherRefusals, ValuesThatWouldCrashOpenCVAreRefused) {
  const std::vector<std::vector<std::string>> cases = {{"--expos_comp_nr_feeds", "0"},
                                                       {"--expos_comp_nr_feeds", "-4"},
                                                       {"--expos_comp_block_size", "0"},
                                                       {"--expos_comp_nr_filtering", "-1"},
                                                       {"--rangewidth", "0"},
                                                       {"--rangewidth", "-7"}};
  const auto& views = lwtest::panoViews().views();
  for (const auto& flags : cases) {
    const lwtest::PanoRun r = lwtest::runPano(lwtest::panoSettings(flags), views);
    EXPECT_FALSE(r.ok) << flags[0] << " " << flags[1];
    EXPECT_NE(r.err.find("Bad settings: "), std::string::npos) << r.err;
    EXPECT_TRUE(r.panorama.empty());
  }
}

}  // namespace
