// `tl-anpr read` end to end through the tool's entry, with plate results fed in place of the models:
// the printed lines, the files written and the exit status, row by row.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "cli/entry.hpp"
#include "cli/read_results.hpp"
#include "common/pyform.hpp"

namespace tolvane::cli {
namespace {

namespace fs = std::filesystem;

// Builds one plate in the recognizer's own form, with confidences as whole percents. The tool
// turns them into fractions, so 88 is printed as 0.88.
Json plate(const std::string& text, int conf, std::vector<int> box = {20, 40, 90, 60}, int box_conf = 91) {
  return Json{{"ocr", text}, {"ocr_conf", conf}, {"ltrb", box}, {"ltrb_conf", box_conf}};
}

class ReadCommand : public ::testing::Test {
 protected:
  // The process id and the test name keep the folders of parallel runs apart. Clearing the folder
  // first matters because an earlier process with the same id may have left files behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("read_command_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Stands in for the models. Plates are looked up by bare file name at call time, so a test may
    // fill plates_ after SetUp, and images with the same name in different folders share their
    // plates. An image without an entry gets an empty result list, which the tool reports as "No
    // plates".
    set_recognizer_for_testing([this](const std::string& path) {
      Json output{{"results", Json::array()}, {"ltrb_proc_sec", 0.01}, {"ocr_proc_sec", 0.01}};
      auto found = plates_.find(fs::path(path).filename().string());
      if (found != plates_.end()) output["results"] = found->second;
      return output;
    });
  }
  // The recognizer holds a pointer to this fixture, so it has to be taken out before the fixture
  // is destroyed.
  void TearDown() override {
    set_recognizer_for_testing(nullptr);
    fs::remove_all(dir_);
  }

  // A small grey photo at dir/name.
  fs::path photo(const std::string& name) {
    fs::path path = dir_ / name;
    // Names such as "in/a.jpg" need their folder first, because imwrite does not create one.
    fs::create_directories(path.parent_path());
    cv::imwrite(path.string(), cv::Mat(100, 160, CV_8UC3, cv::Scalar(90, 90, 90)));
    return path;
  }

  struct Result {
    int status;
    std::string out;
  };
  // Runs the command inside the test folder, so relative arguments like "in" resolve there and the
  // messages print them as given. Just stdout is captured, which means the error lines the tests
  // expect must be written there too.
  Result read(std::vector<std::string> args) {
    args.insert(args.begin(), "read");
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    ::testing::internal::CaptureStdout();
    int status = run_tool(args);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The old working directory comes back before TearDown deletes the folder, so the process is
    // not left in a directory that no longer exists.
    fs::current_path(before);
    return {status, out};
  }

  static std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  fs::path dir_;
  // Keyed by file name without its folder, the way the recognizer above looks plates up.
  std::map<std::string, Json> plates_;
};

TEST_F(ReadCommand, PrintedLinesThresholdAndResultsFile) {
  const std::string a = photo("a.jpg").string(), b = photo("b.png").string(), c = photo("c.jpg").string();
  // These sit around the default threshold of 0.5: 49 becomes 0.49 and is dropped, while 50
  // becomes 0.50 and is kept, so the comparison includes the limit itself. Dropped plates do not
  // count in the totals.
  plates_["a.jpg"] = {plate("AB123", 88), plate("LOW", 49), plate("EDGE", 50)};
  // A plate with zero confidence and no box must survive a threshold of 0 and still reach the
  // results file.
  plates_["c.jpg"] = {plate("ZERO", 0, {}, 0)};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string results = (dir_ / "r.json").string();
  const Case cases[] = {
      {{a, b, "--json", results},
       "Processing 2 images | 640p_fp32/fp32 | Conf: 0.5\n"
       "a.jpg: 2 plates: AB123 (0.88), EDGE (0.50)\n"
       "b.png: No plates\n\nResults saved to: " + results + "\n\nTotal: 2 plates from 2 images\n"},
      // Nothing is at least NaN.
      {{a, "--confidence", "nan"}, "Processing 1 images | 640p_fp32/fp32 | Conf: nan\na.jpg: No plates\n\n"
                                   "Total: 0 plates from 1 images\n"},
      {{c, "--confidence", "0", "--json", results},
       "Processing 1 images | 640p_fp32/fp32 | Conf: 0.0\nc.jpg: 1 plates: ZERO (0.00)\n\nResults saved to: " +
           results + "\n\nTotal: 1 plates from 1 images\n"},
  };
  // The order of the rows matters: the first and the last write the same results file, and the
  // check after the loop expects the last row's single record, with nothing left of the first run.
  for (const Case& row : cases) {
    Result run = read(row.args);
    EXPECT_EQ(run.status, 0) << row.out;
    EXPECT_EQ(run.out, row.out);
  }
  // 0 % stays the integer 0; 1 % and above become fractions.
  EXPECT_EQ(contents(results), "[\n  {\n    \"ocr_text\": \"ZERO\",\n    \"ocr_conf\": 0,\n    \"bbox\": [],\n"
                               "    \"bbox_conf\": 0,\n    \"filename\": \"" + c + "\"\n  }\n]");
}

TEST_F(ReadCommand, AnnotatedCopies) {
  const std::string a = photo("in/a.jpg").string(), b = photo("in/b.png").string();
  plates_["a.jpg"] = {plate("AB123", 88)};
  // Must exist before the rows run: "existing" has no trailing slash, so it is taken as a folder
  // only because it is one already.
  fs::create_directories(dir_ / "existing");
  struct Case {
    std::vector<std::string> inputs;
    std::string output;
    std::vector<std::string> saved;  // paths relative to the test folder
  };
  const Case cases[] = {
      // One image: the output path itself, also for an image without plates.
      {{b}, "single.png", {"single.png"}},
      // Several images into a file name: beside it, named after each image, with the output's extension.
      {{a, b}, "existing/result.png", {"existing/detected_a.png", "existing/detected_b.png"}},
      // A folder, existing or written with a trailing slash (created), for one image or several.
      {{a, b}, "existing", {"existing/detected_a.jpg", "existing/detected_b.png"}},
      {{a}, "made/", {"made/detected_a.jpg"}},
      {{a, b}, "made/twice/", {"made/twice/detected_a.jpg", "made/twice/detected_b.png"}},
  };
  // The rows share one test folder and build on each other: "made/" is created by the fourth row
  // and is already there when the fifth asks for "made/twice/".
  for (const Case& row : cases) {
    std::vector<std::string> args = row.inputs;
    args.insert(args.end(), {"--output", row.output});
    Result run = read(args);
    EXPECT_EQ(run.status, 0) << run.out;
    for (const auto& saved : row.saved) {
      EXPECT_TRUE(fs::is_regular_file(dir_ / saved)) << saved;
      // The message names just the file, without its folder, even when the copy goes into a
      // subfolder.
      EXPECT_NE(run.out.find("  → Saved: " + fs::path(saved).filename().string() + "\n"), std::string::npos) << run.out;
    }
  }
}

// A folder scan passes over dot files without a word, whereas a path named on the command line
// gets a "Skip:" line with its reason. The folder also contains x.webp, yet one line appears for
// it, the one for the explicit argument.
TEST_F(ReadCommand, FolderScanSkipsHiddenFilesAndOwnCopies) {
  photo("in/a.jpg");
  photo("in/.hidden.jpg");
  photo("in/._a.jpg");
  std::ofstream(dir_ / "in" / "x.webp") << "webp";
  // The first round writes detected_a.jpg into the scanned folder. The second must still count one
  // image, or each run would annotate the copies of the run before.
  for (int round = 0; round < 2; ++round) {
    Result run = read({"in", "in/x.webp", "missing.png", "--output", "in"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Skip: in/x.webp (not an image type read here; use .jpg, .jpeg, .png, .bmp, .tiff or .tif)\n"
                       "Skip: missing.png (not found)\n"
                       "Processing 1 images | 640p_fp32/fp32 | Conf: 0.5\na.jpg: No plates\n"
                       "  → Saved: detected_a.jpg\n\nTotal: 0 plates from 1 images\n");
  }
}

TEST_F(ReadCommand, RefusesToOverwriteInputsAndCopies) {
  const std::string a = photo("a.jpg").string();
  const std::string original = contents(a);
  plates_["a.jpg"] = {plate("AB123", 88)};
  // This clash is visible from the arguments, so the error is the whole output: it comes before
  // the "Processing" line and the image keeps its bytes.
  Result run = read({a, "--json", a});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Error: not overwriting the input image " + a + " with the results (--json)\n");
  EXPECT_EQ(contents(a), original);

  const std::string copy = (dir_ / "copy.png").string();
  // Here the clash is with a file the same run has just written. The copy is saved first and the
  // results are then refused, so the message is searched for within a longer output.
  run = read({a, "--output", copy, "--json", copy});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("\nError: Failed to save JSON results: not overwriting the annotated image " + copy + "\n"),
            std::string::npos)
      << run.out;
  // A PNG file starts with one non-text byte and then the letters PNG, so the comparison starts at
  // index 1.
  EXPECT_EQ(contents(copy).substr(1, 3), "PNG");
}

TEST_F(ReadCommand, CopiesInColourUnderEveryPnmNameAndEncoderFailuresInPlainWords) {
  const std::string a = photo("a.jpg").string();
  plates_["a.jpg"] = {plate("AB123", 88)};
  for (const char* name : {"copy.pgm", "copy.pbm", "copy.pnm"}) {
    const std::string copy = (dir_ / name).string();
    EXPECT_EQ(read({a, "--output", copy}).status, 0) << name;
    // P6 marks a binary colour pixmap. A grey or bitmap file would start with another number, so
    // this shows that the colours were kept whatever the extension promises.
    EXPECT_EQ(contents(copy).substr(0, 2), "P6") << name;
  }
  Result run = read({a, "--output", (dir_ / "copy.exr").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Error: encoder error writing .exr: "), std::string::npos) << run.out;
  // OpenCV starts its exception texts with "OpenCV(" and the version. The user must get the plain
  // message without that prefix.
  EXPECT_EQ(run.out.find("OpenCV("), std::string::npos) << run.out;
}

// A copy that cannot be saved does not hide the plates: the plate line and the total are still
// printed, then the failures are counted and the status is 1.
TEST_F(ReadCommand, FailedCopiesAreCountedAndNamed) {
  const std::string a = photo("a.jpg").string(), b = photo("b.jpg").string();
  plates_["a.jpg"] = {plate("AB123", 88)};
  const std::string bad = (dir_ / "out.xyz").string();
  Result run = read({a, "--output", bad});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Processing 1 images | 640p_fp32/fp32 | Conf: 0.5\na.jpg: 1 plates: AB123 (0.88)\n"
                     "Error: cannot save " + bad + ": unknown image file extension '.xyz'\n\n"
                     "Total: 1 plates from 1 images\nError: 1 of 1 annotated images could not be saved\n");
  const std::string nowhere = (dir_ / "no" / "such" / "x.png").string();
  // With two images and no folder called "x", the path is read as a file name. Copies would go
  // beside it as detected_a and so on, and since "x" has no extension there is no image format to
  // choose.
  run = read({a, b, "--output", (dir_ / "no" / "such" / "x").string()});
  EXPECT_NE(run.out.find("a.jpg: 1 plates: AB123 (0.88)\nError: cannot save " + (dir_ / "no/such/detected_a").string() +
                         ": the name has no extension to choose the image format (use .jpg or .png)\n"),
            std::string::npos)
      << run.out;
  // The extension is fine this time but the parent folder is missing. A plain file path does not
  // get its folders created, unlike one with a trailing slash.
  run = read({a, "--output", nowhere});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Error: [Errno 2] No such file or directory: '" + nowhere + "'\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tolvane::cli
