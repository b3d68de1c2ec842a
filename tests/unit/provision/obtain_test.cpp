/*
 * Runs the two download entry points through their sources in order: a cached file that fits its
 * kept entry, then a shipped copy, then the store. Each test sets up kept records, cache files and
 * the fake store's replies, makes the call, and then compares the returned paths, the bytes on
 * disk and the store's request log. A detector is one file and a reader is two, the model and its
 * configuration, and each file is judged separately. Problems with a known cause end in their own
 * sentence, others in a short fixed message.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "build_config.hpp"
#include "provision_fixture.hpp"
#include "sdk/model_manifest.hpp"
#include "sdk/provisioning.hpp"

namespace tolvane::sdk::testing {
namespace {

const std::string kDetector = "tolvane_anpr_d_v17_640p_fp32.dat";
const std::string kReader = "tolvane_anpr_r_v17_int8.dat";
const std::string kReaderConfig = "tolvane_anpr_r_v17_int8_config.dat";

// A wrong error kind is recorded as a test failure, but the text is still returned, so one run
// shows both problems.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::ValueError);
    return error.what();
  }
  return "<no error>";
}

TEST_F(ProvisionTest, EverythingCachedWorksWithoutTheNetwork) {
  keep_entries({{kReader, "reader"}, {kReaderConfig, "{}"}});
  write_all(cache() / kReader, "reader");
  write_all(cache() / kReaderConfig, "{}");
  const auto paths = download_anpr_ocr_v17_model("v17_int8");
  // The order is part of the result: the model first, its configuration second.
  EXPECT_EQ(paths, (std::vector<std::string>{(cache() / kReader).string(), (cache() / kReaderConfig).string()}));
  EXPECT_TRUE(store_->requests().empty());
  EXPECT_EQ(console(), "");
}

TEST_F(ProvisionTest, MissingFilesAreFetchedAndFoundAgainOffline) {
  publish({{kDetector, std::string(3 << 20, 'd')}});
  const std::string path = download_anpr_detector_v17_model("640p_fp32");
  EXPECT_EQ(path, (cache() / kDetector).string());
  EXPECT_EQ(read_all(path), std::string(3 << 20, 'd'));
  // No entry was kept for the file, so the store's list is asked for before the file itself.
  EXPECT_EQ(store_->requests(),
            (std::vector<std::string>{std::string(kBase) + "manifest.json", std::string(kBase) + "g3/" + kDetector + "?"}));
  // The fresh entry is kept under the data root: the next call needs no network.
  store_ = std::make_shared<FakeStore>();
  // Replacing store_ alone would leave the code talking to the old store. The new one has nothing
  // to serve, so the second call can succeed only from the cache.
  set_model_store_settings(ModelStoreSettings{{kBase, kOtherBase}, "", store_});
  EXPECT_EQ(download_anpr_detector_v17_model("v17_640p_fp32.dat"), path);
  EXPECT_TRUE(store_->requests().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProvisionTest, OnlyTheDamagedConfigurationIsFetched) {
  publish({{kReader, "reader"}, {kReaderConfig, "{\"vocab\": 1}"}});
  keep_entries({{kReader, "reader"}, {kReaderConfig, "{\"vocab\": 1}"}});
  write_all(cache() / kReader, "reader");
  // The damaged text has the same length as the good one, so the size fits and only the digest
  // gives it away.
  write_all(cache() / kReaderConfig, "{\"vocab\": 2}");
  const auto paths = download_anpr_ocr_v17_model("int8");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(read_all(paths[1]), "{\"vocab\": 1}");
  EXPECT_EQ(store_->count_of("/g3/" + kReader + "?"), 0u);
  EXPECT_EQ(store_->count_of("/g3/" + kReaderConfig + "?"), 1u);
}

TEST_F(ProvisionTest, FailureOnTheSecondFileKeepsTheFirst) {
  publish({{kReader, "reader"}, {kReaderConfig, "config"}});
  FakeReply forbidden;
  forbidden.status = 403;
  // This replaces the good reply that publish set up for the configuration; the reader itself is
  // still served.
  store_->serve(std::string(kBase) + "g3/" + kReaderConfig, forbidden);
  EXPECT_EQ(error_text([] { download_anpr_ocr_v17_model("int8"); }),
            "The download address for " + kReaderConfig + " was already used or has expired. Run again for a new one.");
  // The first file was verified and put in place before the second was asked for, so the later
  // failure does not undo it.
  EXPECT_EQ(read_all(cache() / kReader), "reader");
  EXPECT_FALSE(std::filesystem::exists(cache() / kReaderConfig));
  EXPECT_TRUE(leftovers().empty());

  // Publishing again puts a good reply in place of the 403. The store and its log stay the same,
  // so the count below covers both calls.
  publish({{kReader, "reader"}, {kReaderConfig, "config"}});
  download_anpr_ocr_v17_model("int8");
  EXPECT_EQ(store_->count_of("/g3/" + kReader + "?"), 1u);  // found whole the second time
}

TEST_F(ProvisionTest, FileWithoutKeptEntryButMatchingTheFreshOneIsNotFetchedAgain) {
  publish({{kDetector, "detector"}});
  write_all(cache() / kDetector, "detector");
  download_anpr_detector_v17_model("640p_fp32");
  EXPECT_EQ(store_->count_of("manifest.json"), 1u);
  // The pattern matches a request for whichever file of this generation, so zero means that
  // nothing but the list was fetched.
  EXPECT_EQ(store_->count_of("/g3/"), 0u);
}

TEST_F(ProvisionTest, UnexpectedFailuresBecomeTheFixedMessages) {
  // The store's list lacks the file: a lookup failure, not a sentence of ours.
  publish({});
  // The code in brackets differs between the two entry points, which shows whether the detector or
  // the reader call failed.
  EXPECT_EQ(error_text([] { download_anpr_detector_v17_model("320p_fp32"); }), "Download failed (dadmv17)");
  EXPECT_EQ(error_text([] { download_anpr_ocr_v17_model("fp32"); }), "Download failed (daomv17)");
  // A published entry without "gen".
  FakeReply listing;
  listing.body = Json{{kDetector, {{"size", 1}, {"sha256", "00"}}}}.dump();
  store_->serve(std::string(kBase) + "manifest.json", listing);
  EXPECT_EQ(error_text([] { download_anpr_detector_v17_model("640p_fp32"); }), "Download failed (dadmv17)");
}

TEST_F(ProvisionTest, ModelStoreListFailuresAreSentences) {
  FakeReply unavailable;
  unavailable.status = 503;
  store_->serve(std::string(kBase) + "manifest.json", unavailable);
  // The whole message has three parts: the missing file with the places searched, the reason the
  // store could not help, and the advice to reinstall. Only the middle part changes between the
  // two failures below.
  const std::string missing = "Model file " + kDetector + " is missing: not in the model cache (" + cache().string() +
                              ") and no shipped copy was found (no shipped models folder). ";
  const std::string restore = " To restore the shipped models, reinstall tolvane-anpr.";
  EXPECT_EQ(error_text([] { download_anpr_detector_v17_model("640p_fp32"); }),
            missing + "Could not get the model list from the model store (HTTP 503). Run again." + restore);
  FakeReply broken;
  broken.transport_failure = true;
  store_->serve(std::string(kBase) + "manifest.json", broken);
  EXPECT_EQ(error_text([] { download_anpr_detector_v17_model("640p_fp32"); }),
            missing + "Could not reach the model store for the model list. Check the internet connection and run again." +
                restore);
}

// The models folder of this source tree, as a build finds it.
std::filesystem::path source_models() { return std::filesystem::path(build::source_dir) / "models"; }

TEST_F(ProvisionTest, ShippedModelsFillAnEmptyCacheWithoutAnyRequest) {
  const std::string reader = "tolvane_anpr_r_v17_fp32.dat", config = "tolvane_anpr_r_v17_fp32_config.dat";
  if (!std::filesystem::exists(source_models() / reader)) GTEST_SKIP() << "no shipped models in this tree";
  // The first folder does not exist, so the search has to pass over it and go on to the next one.
  set_shipped_model_folders(std::vector<std::filesystem::path>{root_ / "nowhere", source_models()});
  const auto paths = download_anpr_ocr_v17_model("fp32");
  EXPECT_EQ(paths, (std::vector<std::string>{(cache() / reader).string(), (cache() / config).string()}));
  EXPECT_EQ(read_all(cache() / reader), read_all(source_models() / reader));
  EXPECT_EQ(read_all(cache() / config), read_all(source_models() / config));
  EXPECT_TRUE(store_->requests().empty());
  EXPECT_TRUE(leftovers().empty());

  // A damaged cached file is restored the same way.
  write_all(cache() / config, "{}");
  download_anpr_ocr_v17_model("fp32");
  EXPECT_EQ(read_all(cache() / config), read_all(source_models() / config));
  EXPECT_TRUE(store_->requests().empty());
}

TEST_F(ProvisionTest, ShippedCopiesAreVerifiedAndNeverReplaceANewerGeneration) {
  const std::string reader = "tolvane_anpr_r_v17_int8.dat";
  if (!std::filesystem::exists(source_models() / reader)) GTEST_SKIP() << "no shipped models in this tree";
  // The later steps take their generation from this entry, so the test keeps working when newer
  // models are shipped.
  const Json shipped = shipped_manifest()[reader];
  // Records of an earlier generation (left by an earlier version): the shipped copy replaces them.
  keep_entries({{reader, "old reader"}}, 1);
  set_shipped_model_folders(std::vector<std::filesystem::path>{source_models()});
  download_anpr_ocr_v17_model("int8");
  // The kept record must now equal the shipped entry, generation included. This step needs shipped
  // models of a generation above 1.
  EXPECT_EQ(*manifest_lookup(reader), shipped);
  EXPECT_TRUE(store_->requests().empty());

  // A newer generation kept from the store is fetched from the store, not taken from the shipped models.
  std::filesystem::remove(cache() / reader);
  // The kept record is one generation ahead, for example 4 when 3 is shipped. The store publishes
  // the same bytes under the same number, so the download fits the record.
  keep_entries({{reader, "new reader"}}, shipped["gen"].get<int>() + 1);
  publish({{reader, "new reader"}}, shipped["gen"].get<int>() + 1);
  download_anpr_ocr_v17_model("int8");
  EXPECT_EQ(read_all(cache() / reader), "new reader");
  // The generation is left out of the pattern because it depends on the shipped entry.
  EXPECT_EQ(store_->count_of("/" + reader + "?"), 1u);

  // A shipped folder whose copy does not match its entry is no source.
  const std::filesystem::path fake = root_ / "fake-shipped";
  // "tampered" and "detector" are both eight bytes long, so comparing sizes would accept this
  // copy; the digest must be checked before it is used.
  write_all(fake / kDetector, "tampered");
  keep_entries({{kDetector, "detector"}});
  set_shipped_model_folders(std::vector<std::filesystem::path>{fake});
  publish({{kDetector, "detector"}});
  download_anpr_detector_v17_model("640p_fp32");
  EXPECT_EQ(read_all(cache() / kDetector), "detector");
  EXPECT_EQ(store_->count_of("/" + kDetector + "?"), 1u);
}

TEST_F(ProvisionTest, DamagedRecordsFileCountsAsEmpty) {
  write_all(cache() / "manifest.json", "{not json");
  // Text that is not JSON must not throw here: the lookup finds nothing, and the download below
  // then stores a readable record.
  EXPECT_FALSE(manifest_lookup("nothing-shipped-by-this-name.dat").has_value());
  publish({{kDetector, "detector"}});
  download_anpr_detector_v17_model("640p_fp32");
  EXPECT_TRUE(manifest_lookup(kDetector).has_value());
}

TEST_F(ProvisionTest, TwoThreadsFetchingTheSameFileGetOneVerifiedCopy) {
  const std::string data(2 << 20, 'x');
  publish({{kDetector, data}});
  FakeReply slow;
  slow.body = data;
  slow.chunk = 64 << 10;
  // 2 MiB in 64 KiB pieces makes 32 chunks, so the transfer lasts at least 32 milliseconds, which
  // gives the other threads time to arrive while it runs.
  slow.before_each_chunk = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  store_->serve(std::string(kBase) + "g3/" + kDetector, slow);
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is copied because the loop goes on changing it. Each thread writes only its own
    // slot, so the results need no lock, and they are read only after all threads are joined.
    threads.emplace_back([&, i] { results[i] = download_anpr_detector_v17_model("640p_fp32"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& path : results) EXPECT_EQ(path, (cache() / kDetector).string());
  EXPECT_EQ(read_all(cache() / kDetector), data);
  // One transfer serves all four threads: the others have to wait and then find the file whole.
  // Temporary names differ only by process id, so parallel transfers in one process would write to
  // the same file.
  EXPECT_EQ(store_->count_of("/g3/"), 1u);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tolvane::sdk::testing
