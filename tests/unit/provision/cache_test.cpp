/*
 * Checks where model files are looked for and when a cached file counts as whole. The data root is
 * read from the environment on each call, with a folder under HOME as the fallback. The whole-file
 * check compares a file with the size and sha256 of its entry, size first; a mismatch gives false,
 * while an entry without a needed key or a file that cannot be read throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "provision_fixture.hpp"

namespace tolvane::sdk::testing {
namespace {

TEST(DataRoot, FollowsTheEnvironmentOnEveryCall) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  ::unsetenv("TOLVANE_ANPR_HOME");
  EXPECT_EQ(anpr_home(), std::string(home) + "/.tolvane/anpr");
  ::setenv("TOLVANE_ANPR_HOME", "", 1);
  // An empty value counts as unset.
  EXPECT_EQ(anpr_home(), std::string(home) + "/.tolvane/anpr");
  ::setenv("TOLVANE_ANPR_HOME", "~/x", 1);
  // The tilde is kept as it stands, not expanded to the home folder.
  EXPECT_EQ(anpr_home(), "~/x");
  ::setenv("TOLVANE_ANPR_HOME", "rel/root", 1);
  EXPECT_EQ(v17_model_path("a.dat"), "rel/root/models/v17/a.dat");
  ::unsetenv("TOLVANE_ANPR_HOME");
}

TEST_F(ProvisionTest, WholeFileCheck) {
  const std::string data = "model bytes";
  const Json entry = entry_for(data);
  Json upper = entry;
  std::string digest = upper["sha256"];
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["sha256"] = digest;
  Json padded = entry;
  padded["sha256"] = " " + entry["sha256"].get<std::string>();
  Json text_size = entry;
  // The text "11" is not the number 11, so the entry does not match although the figure is right.
  text_size["size"] = std::to_string(data.size());

  struct Case {
    const char* what;
    std::string content;  // written to the cache unless empty and `folder`
    bool folder;
    Json entry;
    bool whole;
  };
  std::string changed = data;
  // Flipping one bit keeps the length, so only the digest can tell the difference.
  changed[3] ^= 1;
  const std::vector<Case> cases = {
      {"exact copy", data, false, entry, true},
      {"one byte longer", data + "x", false, entry, false},
      {"one byte changed", changed, false, entry, false},
      {"upper-case digest", data, false, upper, false},
      {"padded digest", data, false, padded, false},
      {"size given as text", data, false, text_size, false},
      {"folder in its place", "", true, entry, false},
      {"empty file, empty digest", "", false, entry_for(""), true},
  };
  for (const auto& c : cases) {
    const auto path = cache() / "f.dat";
    // The previous case may have left a folder under this name, which would stop the next one from
    // writing its file.
    std::filesystem::remove_all(path);
    if (c.folder) {
      std::filesystem::create_directories(path);
    } else {
      write_all(path, c.content);
    }
    EXPECT_EQ(v17_model_matches(path.string(), c.entry), c.whole) << c.what;
  }
  EXPECT_FALSE(v17_model_matches((cache() / "missing.dat").string(), entry));
}

TEST_F(ProvisionTest, WrongSizeIsJudgedWithoutReading) {
  // An unreadable file of the wrong size is simply not whole; of the right size, reading fails loudly.
  const auto path = cache() / "locked.dat";
  write_all(path, "abc");
  ::chmod(path.c_str(), 0);
  EXPECT_FALSE(v17_model_matches(path.string(), entry_for("abcd")));
  // Root can read the file whatever its mode, so the failure is expected only for other users.
  if (::geteuid() != 0) EXPECT_THROW(v17_model_matches(path.string(), entry_for("abc")), OSError);
}

TEST(ModelCache, MissingEntryKeysAreLookupErrors) {
  const auto path = std::filesystem::temp_directory_path() / ("entry-" + std::to_string(::getpid()));
  write_all(path, "abc");
  EXPECT_THROW(v17_model_matches(path.string(), Json{{"sha256", "00"}}), KeyError);
  // The size fits the three bytes of the file, so the check goes on to the digest and finds that
  // key missing.
  EXPECT_THROW(v17_model_matches(path.string(), Json{{"size", 3}}), KeyError);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tolvane::sdk::testing
