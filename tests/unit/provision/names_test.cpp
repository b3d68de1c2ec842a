/*
 * Checks how a model name given by the user becomes one of the fixed choices or is refused with an
 * exact message. v17_model_choice is tested directly with a table, and the entry points are tested
 * for passing on the same text under a plain ValueError. The last test covers the entry point for
 * removed generations, which refuses in every case.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "provision_fixture.hpp"
#include "sdk/provisioning.hpp"

namespace tolvane::sdk {
namespace {

// The name carries two texts, the one to match and the one to show. They differ when there is no
// usable name: {"", "None"} matches nothing and is reported as None.
struct NameCase {
  ModelName name;
  bool detector;
  std::string expected;  // the choice, or the exact message
};

TEST(ModelNames, NormaliseOrRefuseWithExactMessage) {
  const std::string detector_list = ". Use one of: 320p_fp32, 640p_fp32";
  const std::string ocr_list = ". Use one of: fp32, int8";
  // One leading "v17_" and one trailing ".dat" are taken off, in exact case: "v17_640p_fp32"
  // becomes "640p_fp32", but "v17_v17_640p_fp32" still has a prefix left and is refused. The
  // message quotes the name as given, not the shortened one.
  const std::vector<NameCase> cases = {
      {{"640p_fp32", "640p_fp32"}, true, "640p_fp32"},
      {{"v17_640p_fp32", "v17_640p_fp32"}, true, "640p_fp32"},
      {{"640p_fp32.dat", "640p_fp32.dat"}, true, "640p_fp32"},
      {{"v17_320p_fp32.dat", "v17_320p_fp32.dat"}, true, "320p_fp32"},
      {{"V17_640p_fp32", "V17_640p_fp32"}, true, "Unknown V17 model: V17_640p_fp32" + detector_list},
      {{"v17_v17_640p_fp32", "v17_v17_640p_fp32"}, true, "Unknown V17 model: v17_v17_640p_fp32" + detector_list},
      {{"640p_fp32.dat.dat", "640p_fp32.dat.dat"}, true, "Unknown V17 model: 640p_fp32.dat.dat" + detector_list},
      {{"v17_1080p", "v17_1080p"}, true, "Unknown V17 model: v17_1080p" + detector_list},
      {{"", "None"}, true, "Unknown V17 model: None" + detector_list},
      {{"", ""}, true, "Unknown V17 model: " + detector_list},
      {{"", "0"}, true, "Unknown V17 model: 0" + detector_list},
      {{"FP32", "FP32"}, false, "Unknown V17 model: FP32" + ocr_list},
      {{"v17_int8", "v17_int8"}, false, "int8"},
      {{"fp32.dat", "fp32.dat"}, false, "fp32"},
      {{"640p_fp32", "640p_fp32"}, false, "Unknown V17 model: 640p_fp32" + ocr_list},
  };
  for (const auto& c : cases) {
    const auto& choices = c.detector ? v17_detector_choices() : v17_ocr_choices();
    try {
      // The expected text serves both outcomes. A name accepted by mistake fails here, since a
      // choice never equals an error sentence.
      EXPECT_EQ(v17_model_choice(c.name, choices), c.expected) << c.name.shown;
    } catch (const V17ModelError& error) {
      EXPECT_EQ(std::string(error.what()), c.expected) << c.name.shown;
    }
  }
}

TEST(ModelNames, EntryPointsRaisePlainValueErrorWithTheSameText) {
  try {
    download_anpr_detector_v17_model("v17_1080p");
    FAIL();
  } catch (const V17ModelError&) {
    // The narrower class is caught before Error because handlers are tried in order.
    FAIL() << "the module's own error class must not leave the entry point";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::ValueError);
    EXPECT_STREQ(error.what(), "Unknown V17 model: v17_1080p. Use one of: 320p_fp32, 640p_fp32");
  }
  try {
    download_anpr_ocr_v17_model(ModelName{"", "None"});
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::ValueError);
    EXPECT_STREQ(error.what(), "Unknown V17 model: None. Use one of: fp32, int8");
  }
}

TEST(ModelNames, RemovedGenerationsAlwaysRefuse) {
  try {
    refuse_removed_model_entry_point();
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::ValueError);
    const std::string text = error.what();
    // Only these fragments are fixed, so the sentence may be reworded as long as each of them
    // stays in it.
    for (const char* part : {"v14", "v15", "v16", "4.0", "tolvane-anpr", "v17", "3.x"}) {
      EXPECT_NE(text.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
}  // namespace tolvane::sdk
