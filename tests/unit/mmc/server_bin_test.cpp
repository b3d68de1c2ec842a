/*
 * Checks how a llama-server program is named for download, looked up on disk, probed and reused.
 * Lookup goes from an explicit override through the environment variable, the marker file and PATH
 * to the bare program name. The tests build small shell scripts in a temporary home and change
 * environment variables through ScopedEnv, so the results do not hang on the machine's own setup.
 * Since the environment belongs to the whole process, these tests must not run side by side in
 * threads.
 */
#include "mmc/server_bin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/errors.hpp"
#include "test_support.hpp"

namespace tolvane::mmc {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_text;

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  // A missing value unsets the variable, which differs from setting it to an empty string. The old
  // value is copied before the change because the pointer from getenv may not survive setenv.
  ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (const char* current = std::getenv(name.c_str())) old = current;
    value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }
  // Restores the unset state as well as an old value. Nested guards on one variable work because
  // locals are destroyed in reverse order.
  ~ScopedEnv() { old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str()); }
};

TEST(LlamaAsset, Table) {
  struct Case {
    const char *os, *arch, *variant, *name, *note;
  };
  // System and architecture are arguments, so the whole table can be checked on one machine. A
  // variant may be replaced silently: vulkan on darwin gives the plain macOS archive, and on
  // Windows the cpu one. A null name stands for "no archive", with the reason in the note.
  const Case cases[] = {
      {"linux", "x64", "vulkan", "llama-b10068-bin-ubuntu-vulkan-x64.tar.gz", ""},
      {"linux", "arm64", "cpu", "llama-b10068-bin-ubuntu-arm64.tar.gz", ""},
      {"linux", "x64", "cuda", nullptr,
       "no prebuilt CUDA build for Linux \xe2\x80\x94 build llama.cpp from source for CUDA speed"},
      {"darwin", "arm64", "vulkan", "llama-b10068-bin-macos-arm64.tar.gz", ""},
      {"windows", "x64", "cuda", "llama-b10068-bin-win-cuda-13.3-x64.zip",
       "may also need cudart-llama-bin-win-cuda-*.zip on PATH"},
      {"windows", "x64", "vulkan", "llama-b10068-bin-win-cpu-x64.zip", ""},
      {"freebsd", "x64", "metal", nullptr, "unsupported platform freebsd/x64"},
  };
  for (const auto& c : cases) {
    const auto [name, note] = llama_asset("b10068", c.os, c.arch, c.variant);
    EXPECT_EQ(name.has_value(), c.name != nullptr) << c.os << c.variant;
    if (c.name) EXPECT_EQ(*name, c.name);
    EXPECT_EQ(note, c.note);
  }
}

TEST(SafePathWord, OnlyPlainNames) {
  for (const char* good : {"b10068", "cpu", "v1.2_x-3"}) EXPECT_TRUE(is_safe_path_word(good)) << good;
  // "." and ".." consist of permitted characters, as the dot in "v1.2_x-3" shows, so they need a
  // rule of their own. "x\n" checks that a trailing line end is not overlooked.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "x\n"}) EXPECT_FALSE(is_safe_path_word(bad)) << bad;
}

TEST(FindInTree, WalkOrder) {
  TempHome home;
  const fs::path root = home.root / "tree";
  EXPECT_FALSE(find_in_tree((root / "missing").string(), "llama-server"));
  write_text(root / "a" / "deep" / "llama-server", "x");
  write_text(root / "b" / "llama-server", "x");
  write_text(root / "c" / "llama-server.exe", "x");
  write_text(root / "c" / "llama-server", "x");
  // Only one of a/ and b/ is found first; whichever the directory listing gives, the match is inside it.
  const auto found = find_in_tree(root.string(), "llama-server");
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(*found).filename(), "llama-server");
  // With both names in one folder the exact one wins; the .exe file is found once the other is
  // gone.
  EXPECT_EQ(*find_in_tree((root / "c").string(), "llama-server"), (root / "c" / "llama-server").string());
  fs::remove(root / "c" / "llama-server");
  EXPECT_EQ(*find_in_tree((root / "c").string(), "llama-server"), (root / "c" / "llama-server.exe").string());
  write_text(root / "d" / "sub" / "llama-server", "x");
  write_text(root / "d" / "llama-server", "x");
  // A match directly in the folder beats one in a subfolder, although the deeper file was written
  // first.
  EXPECT_EQ(*find_in_tree((root / "d").string(), "llama-server"), (root / "d" / "llama-server").string());
}

TEST(FindServerBin, LookupOrder) {
  TempHome home;
  const fs::path from_env = home.root / "env" / "llama-server";
  const fs::path from_marker = home.root / "marked" / "llama-server";
  const fs::path on_path = home.root / "path" / "llama-server";
  write_text(from_env, "#!/bin/sh\n", true);
  write_text(from_marker, "#!/bin/sh\n", true);
  write_text(on_path, "#!/bin/sh\n", true);
  const std::string marker = local_settings().bin_marker;
  // The test's folder comes first on PATH, so its program is found ahead of an installed one.
  ScopedEnv path("PATH", (home.root / "path").string() + ":/usr/bin:/bin");

  {
    ScopedEnv env("TOLVANE_LLAMA_SERVER", std::nullopt);
    EXPECT_EQ(find_server_bin(std::string("/nowhere/llama")), "/nowhere/llama");  // override, unchecked
    EXPECT_EQ(find_server_bin(std::string()), on_path.string());                  // empty override = absent
    write_text(marker, from_marker.string() + "\n");
    EXPECT_EQ(find_server_bin(), from_marker.string());  // marker beats PATH, line end accepted
    write_text(marker, "   \n");
    EXPECT_EQ(find_server_bin(), on_path.string());  // blank marker ignored
    write_text(marker, (home.root / "deleted").string());
    EXPECT_EQ(find_server_bin(), on_path.string());  // stale marker ignored
    fs::remove(marker);
    fs::create_directories(marker);  // a folder in the marker's place
    EXPECT_EQ(find_server_bin(), on_path.string());
    fs::remove(marker);
  }
  {
    // This marker stays in place after the block, and the missing-path case below relies on it to
    // get from_marker.
    write_text(marker, from_marker.string());
    ScopedEnv env("TOLVANE_LLAMA_SERVER", from_env.string());
    EXPECT_EQ(find_server_bin(), from_env.string());  // environment beats marker
  }
  {
    ScopedEnv env("TOLVANE_LLAMA_SERVER", (home.root / "missing").string());
    EXPECT_EQ(find_server_bin(), from_marker.string());  // a missing path is ignored
  }
  {
    ScopedEnv env("TOLVANE_LLAMA_SERVER", home.root.string());
    EXPECT_EQ(find_server_bin(), home.root.string());  // existence is the only test
  }
  fs::remove(marker);
  fs::remove(on_path);
  // The last fallback needs the earlier sources gone: marker and program are deleted, the variable
  // is empty, and PATH is cut to the now empty folder because /usr/bin could hold a real
  // llama-server.
  ScopedEnv env("TOLVANE_LLAMA_SERVER", "");
  ScopedEnv bare_path("PATH", (home.root / "path").string());
  EXPECT_EQ(find_server_bin(), "llama-server");
}

TEST(ServerBinRuns, VersionProbe) {
  TempHome home;
  struct Case {
    const char* script;
    bool runs;
  };
  // Exit code 0 is enough. With another code, the word "version" in upper or lower case on either
  // output stream still counts as running.
  const Case cases[] = {{"#!/bin/sh\nexit 0\n", true},
                        {"#!/bin/sh\necho 'llama VERSION 1'; exit 3\n", true},
                        {"#!/bin/sh\necho 'Version' >&2; exit 1\n", true},
                        {"#!/bin/sh\nexit 1\n", false}};
  int index = 0;
  for (const auto& c : cases) {
    const fs::path program = home.root / ("p" + std::to_string(index++));
    write_text(program, c.script, true);
    EXPECT_EQ(server_bin_runs(program.string()), c.runs) << c.script;
  }
  EXPECT_FALSE(server_bin_runs((home.root / "missing").string()));
  const fs::path slow = home.root / "slow";
  // exec puts sleep in the shell's own process, so ending that one process leaves no sleeper
  // behind. The limit of 0.3 seconds keeps the test short.
  write_text(slow, "#!/bin/sh\nexec sleep 30\n", true);
  EXPECT_FALSE(server_bin_runs(slow.string(), 0.3));
  const fs::path not_executable = home.root / "plain";
  // Without the third argument the file gets no execute permission, so it cannot be started
  // despite its valid script.
  write_text(not_executable, "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(server_bin_runs(not_executable.string()));
}

TEST(DownloadServerBin, RefusesUnsafeVariantAndReusesWorkingProgram) {
  TempHome home;
  ScopedEnv env("TOLVANE_LLAMA_SERVER", std::nullopt);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_THROW(download_server_bin("../../x", std::string("b1")), ValueError);
  const fs::path program = home.root / "own" / "llama-server";
  write_text(program, "#!/bin/sh\necho version 1\n", true);
  // A second guard on the same variable: it saves the unset state left by the first and is undone
  // before it.
  ScopedEnv own("TOLVANE_LLAMA_SERVER", program.string());
  const Json record = download_server_bin();
  // A program that is found and passes the probe is returned as it is, with a null tag. The check
  // below confirms that no marker is written for it.
  EXPECT_EQ(record.dump(), Json::object({{"path", program.string()}, {"variant", "existing"}, {"tag", nullptr},
                                         {"note", "already available"}})
                               .dump());
  EXPECT_FALSE(fs::exists(local_settings().bin_marker));
}

}  // namespace
}  // namespace tolvane::mmc
