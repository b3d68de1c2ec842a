/*
 * Drives fetch_model against a fake store, and checks the progress bar and the atomic write on
 * their own. An address is first held against the known bases, the entry's generation and the file
 * name; then the body goes to a temporary file in the cache, is checked for size and digest, and
 * only then takes the final name. Failures come out as V17ModelError with a fixed sentence, which
 * fetch_error returns as text, while an interruption passes through unchanged. The tests therefore
 * look at three things after a call: the message, the cached file and what is left beside it.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "provision_fixture.hpp"

namespace tolvane::sdk::testing {
namespace {

const std::string kName = "tolvane_anpr_d_v17_320p_fp32.dat";

std::string address(int gen = 3, const std::string& base = kBase) { return base + "g" + std::to_string(gen) + "/" + kName + "?t=1"; }

// Only V17ModelError becomes text here; another exception escapes and fails the test, so a
// returned sentence also proves the error class.
std::string fetch_error(const Json& entry, const std::optional<std::string>& url) {
  try {
    fetch_model(kName, entry, url);
  } catch (const V17ModelError& error) {
    return error.what();
  }
  return "<no error>";
}

TEST_F(ProvisionTest, RefusedAddressesTouchNothing) {
  const Json entry = entry_for("abc");
  const std::string refused = "No usable download address was received for " + kName + ". Run again.";
  // Apart from the missing one, each address departs from the accepted form in one way: file name,
  // generation, host, the absent question mark, extra text before it, or the scheme. The match is
  // exact, so even HTTPS in capitals is refused.
  const std::vector<std::optional<std::string>> addresses = {
      std::nullopt,
      std::string(kBase) + "g3/other.dat?x",
      std::string(kBase) + "g4/" + kName + "?x",
      std::string("https://elsewhere.test/data/v17/g3/") + kName + "?x",
      std::string(kBase) + "g3/" + kName,
      std::string(kBase) + "g3/" + kName + "x?",
      std::string("HTTPS://store.test/m/data/v17/g3/") + kName + "?x",
      std::string("http://store.test/m/data/v17/g3/") + kName + "?x",
  };
  for (const auto& url : addresses) {
    EXPECT_EQ(fetch_error(entry, url), refused) << url.value_or("none");
  }
  // These two checks must come before the good downloads below, which create the cache folder and
  // make requests.
  EXPECT_FALSE(std::filesystem::exists(cache()));
  EXPECT_TRUE(store_->requests().empty());
  // Either base serves; the query is never looked at.
  for (const auto& base : {kBase, kOtherBase}) {
    FakeReply reply;
    reply.body = "abc";
    // Replies are registered under the address without its query, though the download asks for it
    // with "?t=1".
    store_->serve(std::string(base) + "g3/" + kName, reply);
    EXPECT_EQ(fetch_error(entry, address(3, base)), "<no error>") << base;
  }
}

TEST_F(ProvisionTest, EveryFailureHasItsSentenceAndLeavesTheCacheAlone) {
  const std::string data = "0123456789";
  std::string changed = data;
  // The length stays at ten bytes, so the size check passes and the digest has to catch the
  // change.
  changed[5] = 'x';
  Json upper = entry_for(data);
  std::string digest = upper["sha256"];
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["sha256"] = digest;

  const std::string altered = "The download of " + kName + " was incomplete or altered. Run again.";
  const std::string connection = "Could not download " + kName + ". Check the internet connection and run again.";
  struct Case {
    const char* what;
    FakeReply reply;
    Json entry;
    std::string message;
  };
  FakeReply transport;
  transport.transport_failure = true;
  const std::vector<Case> cases = {
      {"one byte short", {200, data.substr(1)}, entry_for(data), altered},
      {"one byte long", {200, data + "!"}, entry_for(data), altered},
      {"much too long", {200, data + std::string(5 << 20, '!'), 1 << 20}, entry_for(data), altered},
      {"one byte changed", {200, changed}, entry_for(data), altered},
      {"upper-case digest", {200, data}, upper, altered},
      {"403", {403, "gone"}, entry_for(data),
       "The download address for " + kName + " was already used or has expired. Run again for a new one."},
      {"404", {404, "missing"}, entry_for(data), "Could not download " + kName + " (HTTP 404). Run again."},
      {"500", {500, ""}, entry_for(data), "Could not download " + kName + " (HTTP 500). Run again."},
      {"redirect to http / broken connection", transport, entry_for(data), connection},
  };
  // A copy already in place shows whether a failed download touches the final name; each failure
  // below must leave these bytes as they are.
  write_all(cache() / kName, "damaged copy");
  for (const auto& c : cases) {
    store_->serve(std::string(kBase) + "g3/" + kName, c.reply);
    EXPECT_EQ(fetch_error(c.entry, address()), c.message) << c.what;
    EXPECT_EQ(read_all(cache() / kName), "damaged copy") << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
  // The damaged copy is replaced in one step once a good transfer arrives.
  store_->serve(std::string(kBase) + "g3/" + kName, {200, data});
  EXPECT_EQ(fetch_error(entry_for(data), address()), "<no error>");
  EXPECT_EQ(read_all(cache() / kName), data);
}

TEST_F(ProvisionTest, EmptyFileOfSizeZero) {
  store_->serve(std::string(kBase) + "g3/" + kName, {200, ""});
  EXPECT_EQ(fetch_error(entry_for(""), address()), "<no error>");
  EXPECT_EQ(std::filesystem::file_size(cache() / kName), 0u);
  // No bytes means no progress line, but closing the bar still ends the line.
  EXPECT_EQ(console(), "\n");
}

TEST_F(ProvisionTest, ALinkUnderTheTemporaryNameIsReplacedNotFollowed) {
  const std::string data(1000, 'm');
  const auto victim = root_ / "elsewhere.txt";
  write_all(victim, "keep me");
  const auto own = cache() / (kName + ".part" + std::to_string(::getpid()));
  std::filesystem::create_directories(cache());
  // The link sits exactly where this process will write its temporary file. Opening that name
  // without removing the link first would overwrite the file it points to.
  std::filesystem::create_symlink(victim, own);
  store_->serve(std::string(kBase) + "g3/" + kName, {200, data});
  EXPECT_EQ(fetch_error(entry_for(data), address()), "<no error>");
  EXPECT_EQ(read_all(cache() / kName), data);
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(cache() / kName));
  // symlink_status looks at the link itself; a plain exists would follow it to the victim file and
  // report true if the link were still there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(own)));
}

TEST_F(ProvisionTest, LeftoverOfThisProcessIsOverwrittenOthersAreLeftAlone) {
  const std::string data(1000, 'm');
  const auto own = cache() / (kName + ".part" + std::to_string(::getpid()));
  // The number after .part is a process id, so this file belongs to another process that may still
  // be writing it.
  const auto foreign = cache() / (kName + ".part1");
  // The leftover is longer than the new data, 5000 bytes against 1000, so writing over it without
  // cutting it first would leave an old tail.
  write_all(own, std::string(5000, 'z'));
  write_all(foreign, "other process");
  store_->serve(std::string(kBase) + "g3/" + kName, {200, data});
  EXPECT_EQ(fetch_error(entry_for(data), address()), "<no error>");
  EXPECT_EQ(read_all(cache() / kName), data);
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_EQ(read_all(foreign), "other process");
}

TEST_F(ProvisionTest, ProgressLineOncePerMebibyte) {
  const std::string data((5 << 20) / 2, 'p');  // 2.5 MiB
  store_->serve(std::string(kBase) + "g3/" + kName, {200, data, 100000});
  EXPECT_EQ(fetch_error(entry_for(data), address()), "<no error>");
  // The figures follow whole mebibytes, not the store's chunks: 1048576 of 2621440 bytes is 40%,
  // while eleven chunks of 100000 would already be about 42%. The last half mebibyte gets its own
  // line, and closing adds the line end.
  EXPECT_EQ(console(), "\r" + kName + ": 1.0/2.5 MB (40%)" + "\r" + kName + ": 2.0/2.5 MB (80%)" + "\r" + kName +
                           ": 2.5/2.5 MB (100%)\n");
}

TEST_F(ProvisionTest, NoBarWhenTheStoreRefuses) {
  store_->serve(std::string(kBase) + "g3/" + kName, {404, "missing"});
  fetch_error(entry_for("abc"), address());
  // The bar must not start before the status is known, or the error message would follow a stray
  // line.
  EXPECT_EQ(console(), "");
}

TEST_F(ProvisionTest, InterruptionPassesThroughAndLeavesNothing) {
  const std::string data(3 << 20, 'i');
  int chunks = 0;
  // 3 MiB in 64 KiB pieces makes 48 chunks, so an interruption at the 20th call falls in the
  // middle of the transfer.
  set_interruption_check([&chunks] {
    if (++chunks == 20) throw KeyboardInterrupt("");
  });
  write_all(cache() / kName, "old copy");
  store_->serve(std::string(kBase) + "g3/" + kName, {200, data, 64 << 10});
  try {
    fetch_model(kName, entry_for(data), address());
    FAIL() << "not interrupted";
  } catch (const Error& error) {
    // The kind must survive: turned into a download error, the interruption would look like a
    // network problem and the caller would not stop.
    EXPECT_EQ(error.kind(), ErrorKind::KeyboardInterrupt);
  }
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(read_all(cache() / kName), "old copy");
  EXPECT_EQ(console().back(), '\n');  // the bar was closed
}

TEST_F(ProvisionTest, ConsoleFailureIsAnOrdinaryFailure) {
  // The writer fails while the store answers correctly, so the download is given up because of the
  // console alone.
  set_console_writer([](std::string_view) { throw OSError("closed"); });
  store_->serve(std::string(kBase) + "g3/" + kName, {200, "abc"});
  EXPECT_EQ(fetch_error(entry_for("abc"), address()),
            "Could not download " + kName + ". Check the internet connection and run again.");
  EXPECT_TRUE(leftovers().empty());
}

// One run of the bar: updates holds the increments, not running totals, and last_line is the text
// of the final write before close.
struct BarCase {
  std::int64_t total;
  std::vector<std::int64_t> updates;
  std::string desc;
  std::string last_line;
};

TEST(ProgressBarLine, Figures) {
  // One MB is 1048576 bytes, so totals of 1000 or 3 bytes show as 0.0. The percentage is cut to a
  // whole number and not capped: 1100 of 1000 gives 110%. A total of zero or less leaves out both
  // the total and the percentage.
  const std::vector<BarCase> cases = {
      {10485760, {1048576, 1048576, 1048576}, "f.dat", "\rf.dat: 3.0/10.0 MB (30%)"},
      {0, {1048576, 524288}, "f.dat", "\rf.dat: 1.5 MB"},
      {1000, {1100}, "f", "\rf: 0.0/0.0 MB (110%)"},
      {3, {1}, "f", "\rf: 0.0/0.0 MB (33%)"},
      {-5, {1048576}, "", "\r: 1.0 MB"},
  };
  for (const auto& c : cases) {
    std::string written;
    // Assigning instead of appending keeps only the latest write. The string lives for one pass,
    // so the writer is replaced on each pass and cleared after the loop.
    set_console_writer([&written](std::string_view text) { written = std::string(text); });
    ProgressBar bar(c.total, c.desc);
    for (auto n : c.updates) bar.update(n);
    EXPECT_EQ(written, c.last_line);
    bar.close();
    EXPECT_EQ(written, "\n");
  }
  set_console_writer(nullptr);
}

TEST_F(ProvisionTest, AtomicWriteIsOwnerOnly) {
  const auto path = root_ / "fresh" / "records.json";
  write_atomic(path.string(), "{}");
  EXPECT_EQ(read_all(path), "{}");
  // The mask covers all permission and special bits, so the mode must be exactly read and write
  // for the owner. The parent folder did not exist before the call.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace tolvane::sdk::testing
