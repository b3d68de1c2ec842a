// tl-anpr-eval as `make eval` runs it: the real program, the shipped models, a photo from the shared
// datasets and a crop of it. Skipped where the models or the datasets are not beside the repository.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/image_io.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The status stays -1 when the pipe cannot be opened or the command does not exit normally, which
// no real exit code can equal.
struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr
};

// `temporary`: the program's TMPDIR, so what it leaves there can be checked.
Outcome run(const std::string& arguments, const fs::path& temporary) {
  // The shell splits the arguments at blanks, so paths passed in them must contain none. Standard
  // error is merged in because the tests look for error messages in the same output.
  const std::string command = "TMPDIR='" + temporary.string() + "' " + std::string(TOLVANE_BINARY_DIR) +
                              "/bin/tl-anpr-eval " + arguments + " 2>&1";
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) outcome.output.append(buffer, n);
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Each test works below a folder named after the process id. The program gets the tmp subfolder
// for its temporary files, apart from the inputs and reports, so that leftovers can be recognised
// there.
class EvalProgram : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("eval_program_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(EvalProgram, RefusesBadInvocations) {
  // Mistakes on the command line are expected to exit with 2, while a well-formed call that finds
  // unusable folders or models exits with 1.
  const struct {
    std::string arguments;
    int status;
    const char* message;
  } cases[] = {
      {"", 2, "no PATH given"},
      {"--bogus " + root_.string(), 2, "unknown option --bogus"},
      {"--conf abc " + root_.string(), 2, "--conf needs a number"},
      {(root_ / "missing").string(), 1, "not a folder"},
      {(root_ / "tmp").string(), 1, "no labelled set"},
      {"--models " + root_.string() + " " + (root_ / "empty").string(), 1, "model file missing"},
  };
  fs::create_directories(root_ / "empty");
  // An empty label file is enough for the folder to pass as a labelled set, so the last case gets
  // as far as looking for the models, which the root folder does not hold.
  std::ofstream(root_ / "empty" / "labels.jsonl").close();
  for (const auto& c : cases) {
    const Outcome outcome = run(c.arguments, root_ / "tmp");
    EXPECT_EQ(outcome.status, c.status) << c.arguments << "\n" << outcome.output;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << c.arguments << "\n" << outcome.output;
  }
}

TEST_F(EvalProgram, ScoresPhotosAndCropsWithTheShippedModels) {
  const fs::path models = fs::path(TOLVANE_SOURCE_DIR) / "models";
  const fs::path dataset = fs::path(TOLVANE_SOURCE_DIR) / ".." / "shared" / "datasets" / "romanian_dashcam";
  if (!fs::is_regular_file(models / "tolvane_anpr_d_v17_320p_fp32.dat") ||
      !fs::is_regular_file(models / "tolvane_anpr_r_v17_int8.dat")) {
    GTEST_SKIP() << "no shipped models in " << models;
  }
  if (!fs::is_regular_file(dataset / "annotations.jsonl")) GTEST_SKIP() << "no datasets beside the repository";

  // The first valid photo with a "sure" plate.
  json row;
  std::ifstream in(dataset / "annotations.jsonl");
  for (std::string line; std::getline(in, line);) {
    json candidate = json::parse(line);
    if (candidate["split"] != "valid") continue;
    for (const json& plate : candidate["plates"]) {
      // The row stays null until a sure plate turns up, and that null is what ends the outer
      // loop's search and what the assertion below tests.
      if (plate.value("text_quality", "") == "sure") row = candidate;
    }
    if (!row.is_null()) break;
  }
  ASSERT_FALSE(row.is_null());

  fs::create_directories(root_ / "sets" / "photos" / "images");
  fs::copy_file(dataset / row["image"].get<std::string>(), root_ / "sets" / "photos" / "images" / "a.jpg");
  // The label must name the copy inside the set folder, because the original path leads nowhere
  // from there.
  row["image"] = "images/a.jpg";
  std::ofstream(root_ / "sets" / "photos" / "annotations.jsonl") << row.dump() << "\n";

  fs::create_directories(root_ / "sets" / "crops" / "images");
  const cv::Mat image = tolvane::read_image_bgr(root_ / "sets" / "photos" / "images" / "a.jpg");
  std::ofstream labels(root_ / "sets" / "crops" / "labels.jsonl");
  int n = 0;
  for (const json& plate : row["plates"]) {
    if (plate.value("text_quality", "") != "sure") continue;
    const auto& box = plate["box"];
    // The corners are cut to whole pixels, and the second corner is exclusive. A box of 10, 20,
    // 110, 50 gives a crop of 100 x 30 pixels.
    const cv::Rect where(cv::Point(box[0].get<int>(), box[1].get<int>()), cv::Point(box[2].get<int>(), box[3].get<int>()));
    const std::string name = "images/c" + std::to_string(n++) + ".png";
    std::ofstream(root_ / "sets" / "crops" / name, std::ios::binary) << tolvane::encode_png_bgr(image(where).clone());
    labels << json{{"image", name}, {"text", plate["text"]}, {"region", "ro"}, {"reader_region", "eu"}}.dump() << "\n";
  }
  // Closing flushes the buffered labels; without it the program started below could read a file
  // that is short or empty.
  labels.close();

  const fs::path report = root_ / "figures.json";
  const Outcome outcome = run("--models " + models.string() + " --detector 320p_fp32 --reader int8 --json " +
                              report.string() + " " + (root_ / "sets").string(),
                              root_ / "tmp");
  // This has to stop the test on failure, since the report read next may not exist then.
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("photos"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("crops/ro"), std::string::npos) << outcome.output;

  std::ifstream report_in(report);
  const json figures = json::parse(report_in);
  ASSERT_EQ(figures["configurations"].size(), 1u);
  const json& sets = figures["configurations"][0]["sets"];
  const json& photos = sets["photos"];
  EXPECT_EQ(photos["images"], 1);
  // The plates figure covers every label in the row, sure or not, whereas sure_plates equals the
  // number of crops cut above.
  EXPECT_EQ(photos["plates"], row["plates"].size());
  EXPECT_EQ(photos["sure_plates"], n);
  // A true positive is a detection matched to a plate, so there cannot be more of them than
  // detections.
  EXPECT_LE(photos["true_positives"].get<int>(), photos["detections"].get<int>());
  for (const char* key : {"recall", "exact", "char_accuracy", "exact_on_labelled_box"}) {
    ASSERT_TRUE(photos[key].is_number()) << key;
    EXPECT_GE(photos[key].get<double>(), 0.0);
    EXPECT_LE(photos[key].get<double>(), 1.0);
  }
  EXPECT_GT(photos["ms_detector_per_image"].get<double>(), 0.0);
  // The region comes from the crop's label, and each sure plate gave one crop.
  EXPECT_EQ(sets["crops"]["regions"]["ro"]["images"], n);
  // The temporary data root holding the model copies is gone.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

}  // namespace
