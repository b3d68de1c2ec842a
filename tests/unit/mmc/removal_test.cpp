/*
 * Checks that the removal functions measure a folder, delete it and report what went, inside a
 * temporary home. Symbolic links are the delicate part: they affect the size but must not lead the
 * deletion out of the folder.
 */
#include "mmc/removal.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tolvane::mmc {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_text;

TEST(Removal, NothingThere) {
  TempHome home;
  const Json record = remove_server_bin();
  // Comparing dumps fixes the key order too. The folder's path is reported even when nothing was
  // removed.
  EXPECT_EQ(record.dump(), Json::object({{"removed", Json::array()}, {"freed_bytes", 0}, {"dir", local_settings().bin_dir}}).dump());
  EXPECT_EQ(remove_models()["dir"], local_settings().model_dir);
}

TEST(Removal, SizesAndDeletesTrees) {
  TempHome home;
  const fs::path bin = local_settings().bin_dir;
  write_text(bin / "llama-b1-cpu" / "llama-server", std::string(100, 'x'));
  write_text(bin / "llama_server_path.txt", "abc");
  write_text(home.root / "outside" / "big", std::string(1000, 'y'));
  fs::create_symlink(home.root / "outside" / "big", bin / "file-link");          // counts its target
  fs::create_directory_symlink(home.root / "outside", bin / "dir-link");        // not entered
  fs::create_symlink(home.root / "nowhere", bin / "broken");                     // counts nothing
  // Entering dir-link would count big a second time and give 2103.
  EXPECT_EQ(dir_size(bin.string()), 100u + 3u + 1000u);
  const Json record = remove_server_bin();
  // The single entry is the folder itself, not the files inside it.
  EXPECT_EQ(record["removed"], Json::array({bin.string()}));
  EXPECT_EQ(record["freed_bytes"], 1103);
  EXPECT_FALSE(fs::exists(bin));
  EXPECT_TRUE(fs::exists(home.root / "outside" / "big"));

  fs::create_directory_symlink(home.root / "outside", home.root / "models-link");
  EXPECT_TRUE(rm_path((home.root / "models-link").string()));
  EXPECT_TRUE(fs::exists(home.root / "outside" / "big"));  // only the link went
  EXPECT_FALSE(rm_path((home.root / "missing").string()));
}

}  // namespace
}  // namespace tolvane::mmc
