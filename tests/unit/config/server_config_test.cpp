/*
 * Checks where the server keeps its settings and access token, and how a configuration is built,
 * saved and read back. Each fixture test gets its own data root through the environment, so the
 * functions under test find their files there without being passed a path. Loading starts from
 * defaults, merges the YAML file over them and applies environment overrides last; the tests vary
 * one of these layers and compare values, types and key order. Token tests cover creation, reuse,
 * replacement and concurrent starts. The last test exercises the YAML reader directly.
 */
#include "server/config/server_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>

#include "common/errors.hpp"
#include "common/yaml_compat.hpp"
#include "sdk/model_cache.hpp"
#include "config_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = tolvane::server_config;
using tolvane::Json;
using namespace config_test;

// Keeps the nine read, write and execute bits. If stat fails the zeroed struct gives 0, which does
// not match the expected 0600.
unsigned permission_bits(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Points the data root at a folder inside a scratch directory and removes outside settings. The
// folder itself is not created, so a test that writes a file there must make its parents first,
// and a test can check that a call created nothing.
class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set in the shell that runs the tests would otherwise override the values they
    // expect.
    for (const char* name : kOverrideVariables) env.unset(name);
    env.unset("TOLVANE_ANPR_API_TOKEN");
    home = scratch.path() / "data";
    env.set("TOLVANE_ANPR_HOME", home.string());
  }
  fs::path config_file() const { return home / "server" / "server_config.yaml"; }

  // load_config with its standard output captured.
  Json load_capturing(std::string& printed, const std::optional<fs::path>& path = std::nullopt) {
    ::testing::internal::CaptureStdout();
    Json config;
    // The capture has to end on both paths, because googletest allows one stdout capture at a
    // time. The text is stored before rethrowing so that the caller can check what was printed
    // ahead of the failure.
    try {
      config = sc::load_config(path);
    } catch (...) {
      printed = ::testing::internal::GetCapturedStdout();
      throw;
    }
    printed = ::testing::internal::GetCapturedStdout();
    return config;
  }

  // Members are destroyed in reverse order, so the environment is restored before the folder is
  // deleted.
  ScratchDir scratch;
  EnvGuard env;
  fs::path home;
};

// Level 1 is a list of nine texts, each further level a list of nine aliases of the level below.
std::string nested_aliases(int levels) {
  // Growth is ninefold per level: level 2 stands for 81 texts, and level 7 for 9^7 = 4782969, from
  // only a few hundred bytes of YAML.
  std::string text = "l1: &l1 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 2; level <= levels; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    // The separator goes before each alias but the first, giving [*l1, *l1, ...].
    for (int i = 0; i < 9; ++i) text += (i ? ", " : "") + below;
    text += "]\n";
  }
  return text;
}

// --- data root and token ---------------------------------------------------------------------------

TEST_F(ConfigStore, DataRootFollowsTheEnvironmentUnchanged) {
  env.set("HOME", "/home/someone");
  // nullopt unsets the variable. Unset and empty both fall back to the folder under HOME; other
  // values are taken literally.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/home/someone/.tolvane/anpr"},
      {"", "/home/someone/.tolvane/anpr"},
      {"/srv/anpr", "/srv/anpr"},
      {"~/anpr", "~/anpr"},  // no expansion: a directory literally named "~"
      {"  ", "  "},          // blanks are a directory name, not an unset variable
      {"rel/dir", "rel/dir"},
  };
  for (const auto& [value, expected] : cases) {
    if (value) env.set("TOLVANE_ANPR_HOME", *value);
    else env.unset("TOLVANE_ANPR_HOME");
    EXPECT_EQ(sc::get_anpr_home(), fs::path(expected)) << expected;
    EXPECT_EQ(sc::get_config_dir(), fs::path(expected) / "server");
    EXPECT_EQ(sc::get_api_token_path(), fs::path(expected) / "server" / "api_token");
  }
  // An empty HOME is no folder: the data root is the account's home, never the working folder.
  env.unset("TOLVANE_ANPR_HOME");
  env.set("HOME", "");
  EXPECT_TRUE(sc::get_anpr_home().is_absolute()) << sc::get_anpr_home();
  // The server and the SDK must settle on the same folder here, or they would look for their data
  // in different places.
  EXPECT_EQ(sc::get_anpr_home(), fs::path(tolvane::sdk::anpr_home()));
}

// The first call makes the folder, the file and the token; the second must return the same token
// without writing.
TEST_F(ConfigStore, TokenIsCreatedOnceOwnerOnlyAndReused) {
  const fs::path token_file = sc::get_api_token_path();
  // Asking for the path alone must not create anything.
  ASSERT_FALSE(fs::exists(home));
  const std::string token = sc::ensure_api_token();
  ASSERT_EQ(token.size(), 43u);
  // npos means that no character falls outside letters, digits, hyphen and underscore.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(read_text(token_file), token + "\n");
  EXPECT_EQ(permission_bits(token_file), 0600u);

  // Replacing the file would normally give it another inode, and rewriting it in place would move
  // its modification time, so both are compared.
  struct stat before {};
  ::stat(token_file.c_str(), &before);
  EXPECT_EQ(sc::ensure_api_token(), token);
  struct stat after {};
  ::stat(token_file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // No temporary files left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(token_file.parent_path()), fs::directory_iterator{}), 1);
}

// A stored token counts only if it has at least 32 characters once the surrounding whitespace is
// stripped.
TEST_F(ConfigStore, StoredTokenRules) {
  fs::create_directories(sc::get_config_dir());
  const fs::path token_file = sc::get_api_token_path();
  const std::string thirty_two(32, 'k');

  // One character below the limit, so a new token takes its place.
  write_text(token_file, std::string(31, 'a') + "\n");
  const std::string replaced = sc::ensure_api_token();
  EXPECT_EQ(replaced.size(), 43u);

  // Exactly at the limit: accepted in stripped form, while the file keeps its blanks and newlines.
  write_text(token_file, "  \n" + thirty_two + " \n\n");
  EXPECT_EQ(sc::ensure_api_token(), thirty_two);
  EXPECT_EQ(read_text(token_file), "  \n" + thirty_two + " \n\n");  // untouched

  ::chmod(token_file.c_str(), 0644);
  // Passing true replaces even a usable token. The 0644 mode set just before must not carry over
  // to the new file.
  const std::string rotated = sc::ensure_api_token(true);
  EXPECT_NE(rotated, thirty_two);
  EXPECT_EQ(rotated.size(), 43u);
  EXPECT_EQ(read_text(token_file), rotated + "\n");
  EXPECT_EQ(permission_bits(token_file), 0600u);

  // Bytes that are not UTF-8 raise an error in both readers; the token is not silently replaced.
  write_text(token_file, "\xff\xfe" + thirty_two);
  EXPECT_THROW(sc::ensure_api_token(), tolvane::ValueError);
  EXPECT_THROW(sc::local_api_token(), tolvane::ValueError);
}

// Processes that find no usable token at the same moment (two servers starting, a server and the
// token command) must all come away with the token that ends up on file.
TEST_F(ConfigStore, ProcessesCreatingTheTokenAtOnceAllGetTheStoredOne) {
  constexpr int kProcesses = 8;
  // Two starting points: no file at all, and a file whose token is too short to keep.
  for (const char* before : {"", "short\n"}) {
    fs::remove_all(home);
    if (*before) {
      fs::create_directories(sc::get_config_dir());
      write_text(sc::get_api_token_path(), before);
    }
    // A pipe serves as the starting gate. A read on it ends only when every copy of the write end
    // is closed, so each child closes its own copy first and the parent's close then releases them
    // all.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::fork();
      // The child leaves through _exit, so the destructors of its copied fixture do not run and
      // cannot delete the folder its siblings are using.
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // returns when the parent closes its end: all start together
        std::string token;
        // An exception must not escape into the test runner's copy in the child. The word "error"
        // then spoils the comparison: it differs from a real token, and it is not what the file
        // holds.
        try {
          token = sc::ensure_api_token();
        } catch (...) {
          token = "error";
        }
        (void)!::write(out[1], token.data(), token.size());
        ::_exit(0);
      }
      ::close(out[1]);
      children.emplace_back(pid, out[0]);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::set<std::string> tokens;
    for (auto [pid, fd] : children) {
      std::string token;
      char buffer[128];
      // Reads until end of file, which comes because the parent closed its own write end before
      // forking the next child.
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) token.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
      // Equal tokens collapse in the set, so a size of one means that all processes agreed.
      tokens.insert(token);
    }
    ASSERT_EQ(tokens.size(), 1u) << "file held " << before;
    // Agreement is not enough: the shared token must also be the one left on disk.
    EXPECT_EQ(read_text(sc::get_api_token_path()), *tokens.begin() + "\n");
  }
}

// The client-side lookup takes the variable first, then the file, and returns an empty string when
// neither has a token.
TEST_F(ConfigStore, LocalTokenPrefersTheEnvironmentAndNeverCreates) {
  EXPECT_EQ(sc::local_api_token(), "");
  EXPECT_FALSE(fs::exists(home));

  fs::create_directories(sc::get_config_dir());
  write_text(sc::get_api_token_path(), " abc \n");
  EXPECT_EQ(sc::local_api_token(), "abc");  // no minimum length on the client side

  env.set("TOLVANE_ANPR_API_TOKEN", "  from-env\t");
  EXPECT_EQ(sc::local_api_token(), "from-env");
  // A variable holding only blanks counts as unset, so the file is used again.
  env.set("TOLVANE_ANPR_API_TOKEN", " \t ");
  EXPECT_EQ(sc::local_api_token(), "abc");
  // The server side never looks at the variable.
  env.set("TOLVANE_ANPR_API_TOKEN", std::string(40, 'e'));
  // The variable's 40 characters would pass the length rule, so a result of 43 shows that it was
  // ignored and that the short "abc" on file was replaced.
  EXPECT_EQ(sc::ensure_api_token().size(), 43u);
}

// --- configuration ------------------------------------------------------------------------------------

TEST_F(ConfigStore, DefaultsInOrder) {
  // The JSON type keeps insertion order, so these dumps pin the order of the keys as well as their
  // values.
  const Json config = sc::get_default_config();
  std::vector<std::string> sections;
  for (const auto& [key, value] : config.items()) sections.push_back(key);
  EXPECT_EQ(sections, (std::vector<std::string>{"server", "models", "storage", "health", "mmc", "logging"}));
  EXPECT_EQ(config["server"].dump(), R"({"host":"127.0.0.1","port":8000,"cors_origins":[],"threads":4})");
  EXPECT_EQ(config["models"].dump(),
            R"({"detector_version":"v17","detector_model":"640p_fp32","ocr_version":"v17","ocr_model":"fp32",)"
            R"("region":"univ","backend":"cpu","confidence":0.25})");
  EXPECT_EQ(config["storage"]["database"], (home / "server" / "server_history.db").string());
  EXPECT_EQ(config["health"].dump(), R"({"enabled":true,"interval":30,"max_failures":3})");
  EXPECT_EQ(config["mmc"]["local"].dump(),
            R"({"model_path":"","mmproj_path":"","server_url":"","n_gpu_layers":99,"ctx":4096,)"
            R"("mmc_expand":12.0,"target_long":1280,"hf_endpoint":"","allow_download":true})");
  EXPECT_EQ(config["logging"]["file"], (home / "server" / "logs" / "server.log").string());
  EXPECT_TRUE(config["models"]["confidence"].is_number_float());
  EXPECT_TRUE(config["mmc"]["local"]["mmc_expand"].is_number_float());

  std::string printed;
  // With no file and no overrides, loading yields exactly the defaults and prints nothing.
  EXPECT_EQ(load_capturing(printed).dump(), config.dump());
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(fs::exists(config_file()));  // loading never creates the file
}

// Each row sets one variable and names the section and key where its converted value must appear.
TEST_F(ConfigStore, EnvironmentOverridesAndTheirConversions) {
  struct Case {
    const char* variable;
    std::string value;
    const char* section;
    const char* key;
    Json expected;
  };
  // Texts are stored verbatim, blanks included, while numbers tolerate blanks around them. The
  // switch is on for 1, true and yes, also when capitalised, but it is not trimmed: " yes" is off,
  // and so is "on".
  const std::vector<Case> cases = {
      {"ANPR_HOST", "0.0.0.0", "server", "host", "0.0.0.0"},
      {"ANPR_HOST", "", "server", "host", ""},
      {"ANPR_HOST", " spaced ", "server", "host", " spaced "},
      {"ANPR_PORT", " 8080 ", "server", "port", 8080},
      {"ANPR_PORT", "-1", "server", "port", -1},
      {"ANPR_THREADS", "8", "server", "threads", 8},
      {"ANPR_DETECTOR_VERSION", "v18", "models", "detector_version", "v18"},
      {"ANPR_DETECTOR", "320p", "models", "detector_model", "320p"},
      {"ANPR_OCR_VERSION", "v16", "models", "ocr_version", "v16"},
      {"ANPR_OCR", "int8", "models", "ocr_model", "int8"},
      {"ANPR_REGION", "eu", "models", "region", "eu"},
      {"ANPR_BACKEND", "cuda", "models", "backend", "cuda"},
      {"ANPR_CONFIDENCE", "0.5", "models", "confidence", 0.5},
      {"ANPR_CONFIDENCE", " 1e-1 ", "models", "confidence", 0.1},
      {"ANPR_MMC_ENABLED", "YES", "mmc", "enabled", true},
      {"ANPR_MMC_ENABLED", "True", "mmc", "enabled", true},
      {"ANPR_MMC_ENABLED", "1", "mmc", "enabled", true},
      {"ANPR_MMC_ENABLED", "on", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", "0", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", "no", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", "", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", " yes", "mmc", "enabled", false},
      {"ANPR_MMC_BACKEND", "local", "mmc", "backend", "local"},
      {"ANPR_MMC_SECRET", "s3cret", "mmc", "api_secret", "s3cret"},
  };
  // The file's value is overridden as well as the default.
  fs::create_directories(config_file().parent_path());
  // The 0.9 here must lose to ANPR_CONFIDENCE=0.5, which shows that the environment is applied
  // after the file.
  write_text(config_file(), "models:\n  confidence: 0.9\n");
  for (const auto& c : cases) {
    // A guard per row unsets the variable again, so rows cannot influence one another.
    EnvGuard local;
    local.set(c.variable, c.value);
    const Json config = sc::load_config();
    const Json& got = config[c.section][c.key];
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.value;
    // JSON equality treats 1 and 1.0 as the same, so the type is checked separately.
    EXPECT_EQ(got.type(), c.expected.type()) << c.variable << "=" << c.value;
  }
  // A number that does not parse stops the load with an error, unlike a broken file, which only
  // causes a warning. An empty value is an error here too, although it is accepted for the host.
  for (const auto& [variable, value] : std::vector<std::pair<const char*, const char*>>{
           {"ANPR_PORT", "abc"}, {"ANPR_PORT", ""}, {"ANPR_PORT", "80.5"}, {"ANPR_THREADS", "four"},
           {"ANPR_CONFIDENCE", "high"}, {"ANPR_CONFIDENCE", ""}}) {
    EnvGuard local;
    local.set(variable, value);
    std::string printed;
    EXPECT_THROW(load_capturing(printed), tolvane::ValueError) << variable << "=" << value;
    EXPECT_EQ(printed, "");
  }
}

// Merging goes key by key within a section: the port changes in its old place, and its neighbours
// keep their defaults. Unknown keys and sections are kept and appended at the end.
TEST_F(ConfigStore, FileMergesOverDefaultsKeepingPlaces) {
  fs::create_directories(config_file().parent_path());
  // The unquoted no is a boolean in YAML 1.1, so health.enabled becomes false and not the text
  // "no".
  write_text(config_file(),
             "server:\n  port: 9000\nmodels:\n  custom_key: x\nextra:\n  a: [1, 2]\nhealth:\n  enabled: no\n");
  std::string printed;
  const Json config = load_capturing(printed);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(config["server"].dump(), R"({"host":"127.0.0.1","port":9000,"cors_origins":[],"threads":4})");
  std::vector<std::string> model_keys;
  for (const auto& [key, value] : config["models"].items()) model_keys.push_back(key);
  EXPECT_EQ(model_keys.back(), "custom_key");
  EXPECT_EQ(config.back().dump(), R"({"a":[1,2]})");
  EXPECT_EQ(config["health"]["enabled"], false);

  // Written back and read again: equal, order kept.
  sc::save_config(config);
  EXPECT_EQ(sc::load_config().dump(), config.dump());
}

// Documents that parse to null, false, zero or something empty are treated like a missing file.
// Other documents that are not mappings draw a warning, as the next test shows.
TEST_F(ConfigStore, EmptyOrFalsyFilesGiveDefaultsSilently) {
  fs::create_directories(config_file().parent_path());
  for (const char* text : {"", "# only a comment\n", "null\n", "~\n", "false\n", "0\n", "[]\n", "{}\n", "''\n"}) {
    write_text(config_file(), text);
    std::string printed;
    EXPECT_EQ(load_capturing(printed).dump(), sc::get_default_config().dump()) << text;
    EXPECT_EQ(printed, "") << text;
  }
}

// Whatever is wrong with the file, loading continues from the defaults and prints a warning naming
// the path and the reason.
TEST_F(ConfigStore, UnreadableFilesWarnOnceAndKeepDefaults) {
  fs::create_directories(config_file().parent_path());
  // The overrides must still apply after a failed read, hence port 8123 in the expected result and
  // not the default 8000.
  env.set("ANPR_PORT", "8123");
  struct Case {
    std::string text;
    // Only the beginning is compared, so that a position or other detail may follow.
    std::string message_start;
  };
  // Covers syntax errors, top-level values that are not mappings, bad encoding, unsupported tags,
  // several documents, and input meant to exhaust the parser. 42 and true warn, whereas 0 and
  // false in the test above pass silently.
  const std::vector<Case> cases = {
      {"server:\n  port: [1,\n  api_secret: hunter2\n", "yaml-cpp: error at line"},
      {"- a\n- b\n", "'list' object has no attribute 'items'"},
      {"just text\n", "'str' object has no attribute 'items'"},
      {"42\n", "'int' object has no attribute 'items'"},
      {"true\n", "'bool' object has no attribute 'items'"},
      {"\xff\xfe", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"a: !!python/object:os.system x\n", "could not determine a constructor for the tag"},
      {"a: 1\n---\nb: 2\n", "expected a single document"},
      // Aliases of aliases: a few hundred bytes that would expand to millions of values.
      {nested_aliases(7), "the document expands to more than 100000 values through aliases"},
      // Control characters (one of these sent the parser into an endless loop).
      {",\x17\x17\n", "unacceptable character #x0017: special characters are not allowed"},
      // A stream on which the parser reports empty documents without end.
      {", r0s\n", "expected a single document"},
      // An alias inside its own anchor.
      {"a: &a [1, *a]\n", "the document nests deeper than 500 levels"},
  };
  Json expected = sc::get_default_config();
  expected["server"]["port"] = 8123;
  for (const auto& c : cases) {
    write_text(config_file(), c.text);
    std::string printed;
    const Json config = load_capturing(printed);
    EXPECT_EQ(config.dump(), expected.dump()) << c.text;
    const std::string prefix = "Warning: Could not load " + config_file().string() + ": ";
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    ASSERT_EQ(printed.rfind(prefix, 0), 0u) << printed;
    EXPECT_EQ(printed.substr(prefix.size(), c.message_start.size()), c.message_start) << printed;
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_EQ(printed.find("hunter2"), std::string::npos);  // never the file's lines
  }

  // A directory in the file's place.
  std::string printed;
  // A directory is reported in the same form as other unreadable files. Saving to it cannot be
  // skipped quietly, so that raises an error.
  load_capturing(printed, scratch.path());
  EXPECT_EQ(printed, "Warning: Could not load " + scratch.path().string() + ": [Errno 21] Is a directory: '" +
                         scratch.path().string() + "'\n");
  EXPECT_THROW(sc::save_config(expected, scratch.path()), tolvane::OSError);
}

// The file may replace a whole section with another kind of value, and loading alone accepts that.
// It fails only when an override has to store a key inside something that is not a mapping.
TEST_F(ConfigStore, OverrideIntoReplacedSectionFails) {
  fs::create_directories(config_file().parent_path());
  write_text(config_file(), "server:\n- a\n- b\n");
  std::string printed;
  Json config = load_capturing(printed);
  EXPECT_EQ(config["server"].dump(), R"(["a","b"])");
  env.set("ANPR_HOST", "x");
  EXPECT_THROW(load_capturing(printed), tolvane::TypeError);
  // ANPR_HOST is still set, so a null section is refused in the same way as a list.
  write_text(config_file(), "server: null\n");
  EXPECT_THROW(load_capturing(printed), tolvane::TypeError);
}

// Whatever is saved must load back with the same values, types and order, even where plain YAML
// would read it differently.
TEST_F(ConfigStore, SaveRoundTripsTrickyValuesOwnerOnly) {
  Json config = sc::get_default_config();
  config["mmc"]["api_secret"] = "s3cret";
  Json odd = Json::object();
  // Unquoted, these texts would turn into another type or break the syntax: yes would read as true
  // and 012 as 10.
  for (const char* text : {"yes", "No", "on", "0.5", "", "~", "null", "012", "08", "0x1F", "1:30", "1e5", "1.5e3",
                           "2024-01-01", "2024-01-01 10:00:00", "=", "<<", "a: b", "# hash", "x #y", " lead",
                           "trail ", "- dash", "'quote'", "\"dq\"", "multi\nline", "tab\there", "ünïcødé", "@at",
                           "*star", "&amp", "!bang", "%pct", "{brace}", "[bracket]", "http://host:80/x"}) {
    // Each text serves as key and as value, since both positions need the same quoting.
    odd[text] = text;
  }
  // Includes values that easily lose their type: a whole-number double such as 12.0, negative
  // zero, infinity, and an integer too large for a signed 64-bit number.
  odd["numbers"] = Json::array({1, -7, 0.1, 1e16, 1e-5, -0.0, 12.0, std::numeric_limits<double>::infinity(),
                                Json(std::uint64_t{18446744073709551615ull})});
  odd["nested"] = Json::array({Json::object({{"a", 1}, {"b", Json::array({1, 2})}}), Json::array({Json::array({3})}),
                               Json::object(), Json::array(), nullptr, true});
  odd["empty_map"] = Json::object();
  config["odd"] = odd;

  // Neither parent folder exists yet; saving has to create both.
  const fs::path path = scratch.path() / "deep" / "dir" / "c.yaml";
  EXPECT_EQ(sc::save_config(config, path), path);
  EXPECT_EQ(permission_bits(path), 0600u);
  std::string printed;
  const Json loaded = load_capturing(printed, path);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(loaded.dump(), config.dump());
  // dump() writes infinity as null, so equal dumps do not prove that it survived; the types do.
  // Iterating an array with items() yields its indexes as text, hence stoul.
  for (const auto& [key, value] : config["odd"]["numbers"].items())
    EXPECT_EQ(loaded["odd"]["numbers"][std::stoul(key)].type(), value.type()) << key;

  const std::string text = read_text(path);
  // Filled sections are written in block style with two-space indents, and empty lists and maps in
  // the short form.
  EXPECT_NE(text.find("server:\n  host: 127.0.0.1\n  port: 8000\n  cors_origins: []\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  empty_map: {}\n"), std::string::npos) << text;
}

// The settings file may be a link into another folder. Saving must update the file behind it and
// tighten its mode, here from 0644 to 0600.
TEST_F(ConfigStore, SaveReplacesWholeFileOwnerOnlyThroughLinks) {
  const fs::path real = scratch.path() / "dotfiles" / "server_config.yaml";
  fs::create_directories(real.parent_path());
  write_text(real, "server:\n  port: 1\n");
  ::chmod(real.c_str(), 0644);
  fs::create_directories(config_file().parent_path());
  fs::create_symlink(real, config_file());

  Json config = sc::load_config();
  EXPECT_EQ(config["server"]["port"], 1);
  // The secret comes only from the environment, but the loaded configuration contains it, so
  // saving that configuration puts it on disk.
  env.set("ANPR_MMC_SECRET", "from-env");
  config = sc::load_config();
  // The returned path is the one asked for, not the target of the link.
  EXPECT_EQ(sc::save_config(config), config_file());
  EXPECT_TRUE(fs::is_symlink(config_file()));  // the link stays; the file it names is replaced
  EXPECT_EQ(permission_bits(real), 0600u);     // the secret is never left world-readable
  EXPECT_NE(read_text(real).find("api_secret: from-env"), std::string::npos);
  // One entry means that no temporary file was left in the target's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator{}), 1);
}

// The first call writes the defaults; the second finds a file and returns its path without
// touching the edited content.
TEST_F(ConfigStore, SaveDefaultConfigNeverChangesAnExistingFile) {
  const fs::path path = sc::save_default_config();
  EXPECT_EQ(path, config_file());
  EXPECT_EQ(sc::load_config().dump(), sc::get_default_config().dump());
  write_text(path, "server:\n  port: 1\n");
  EXPECT_EQ(sc::save_default_config(), path);
  EXPECT_EQ(read_text(path), "server:\n  port: 1\n");
  // The refused second call must not leave a temporary file behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);
}

// --- YAML 1.1 plain scalars --------------------------------------------------------------------------

TEST(YamlCompat, PlainScalarsResolveAsPyYamlDoes) {
  // A leading zero means octal, so 012 is 1*8+2 = 10, while 08 has no octal reading and stays
  // text. Colons separate base-60 digits: 1:30 is 60+30 = 90 and -2:0:0 is -2*3600 = -7200. A
  // float needs a dot, and its exponent a sign, so 1e5 and 1.5e3 are texts but 1.5e+3 is 1500.0.
  // Underscores between digits are dropped.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"~", nullptr},        {"null", nullptr},    {"Null", nullptr},   {"NULL", nullptr},   {"", nullptr},
      {"yes", true},         {"Yes", true},        {"YES", true},       {"on", true},        {"True", true},
      {"no", false},         {"off", false},       {"FALSE", false},    {"y", "y"},          {"n", "n"},
      {"yEs", "yEs"},        {"012", 10},          {"08", "08"},        {"0x1F", 31},        {"0b101", 5},
      {"1_000", 1000},       {"-42", -42},         {"+7", 7},           {"1:30", 90},        {"0", 0},
      {"1.5", 1.5},          {"1e5", "1e5"},       {"1.5e3", "1.5e3"},  {"1.5e+3", 1500.0},  {"1.", 1.0},
      {".5", 0.5},           {"1_0.5", 10.5},      {"-.inf", -std::numeric_limits<double>::infinity()},
      {".Inf", std::numeric_limits<double>::infinity()},  {"2024-01-01", "2024-01-01"},   {"abc", "abc"},
      {"127.0.0.1", "127.0.0.1"},
      // Sexagesimal past the integer range becomes floating-point, as long integers do.
      {"-2:0:0", -7200},     {"1:1:1:1:1:1:1:1:1:1:1", 614910264406779661},
  };
  for (const auto& [text, expected] : cases) {
    const Json got = tolvane::yaml::resolve_plain_scalar(text);
    EXPECT_EQ(got, expected) << "'" << text << "'";
    EXPECT_EQ(got.type(), expected.type()) << "'" << text << "'";
  }
  // NaN is not equal to itself, so it cannot be a row in the table.
  EXPECT_TRUE(std::isnan(tolvane::yaml::resolve_plain_scalar(".nan").get<double>()));
  // A one and thirty fours is about 1.4444e30; times 60 that makes 8.6667e31, far beyond 64 bits.
  const Json huge = tolvane::yaml::resolve_plain_scalar("1" + std::string(30, '4') + ":30");
  ASSERT_TRUE(huge.is_number_float());
  // Comparing the ratio with 1 gives a relative tolerance, since an absolute one would mean little
  // at this size.
  EXPECT_NEAR(huge.get<double>() / 8.666666666666666e31, 1.0, 1e-12);
  // Quoted scalars stay texts whatever they look like, and an explicit tag overrides both rules: 5
  // becomes a text and '7' a number.
  EXPECT_EQ(tolvane::yaml::load("a: '1'\nb: \"yes\"\nc: !!str 5\nd: !!int '7'\n").dump(),
            R"({"a":"1","b":"yes","c":"5","d":7})");
  EXPECT_EQ(tolvane::yaml::load("a: 1\nb: 2\na: 3\n").dump(), R"({"a":3,"b":2})");  // last wins, first place
  // In a list of merged maps the earlier one wins, so q is 2 from x and not 3 from y. The
  // section's own p: 9 beats the merged 1, and merged keys come before its own, giving q, r, p.
  EXPECT_EQ(tolvane::yaml::load("x: &x {p: 1, q: 2}\ny: &y {q: 3, r: 4}\nz:\n  <<: [*x, *y]\n  p: 9\n")["z"].dump(),
            R"({"q":2,"r":4,"p":9})");
  // A merge key accepts a mapping or a list of mappings; a plain number is an error.
  EXPECT_THROW(tolvane::yaml::load("a:\n  <<: 5\n"), tolvane::ValueError);
  // Escapes of double-quoted scalars come out as UTF-8 text.
  EXPECT_EQ(tolvane::yaml::load("a: \"x\\N\\_\\u00e0y\"\n")["a"], "x\u0085\u00a0\u00e0y");
}

}  // namespace
