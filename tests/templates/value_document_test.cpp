// Side documents: the revision carried on from the stored document, stored files that block every
// later write and stay byte for byte as they were, and overlapping writers that must never share a
// revision.

#include "templates/value_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "persistence/document.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace qm::templates {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kKind = "quillmere.workspace-autosave.v1";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ValueDocument : public ::testing::Test {
 protected:
  persistence::DocumentResult<std::uint64_t> write(const fs::path& path, const json::Value& data,
                                                   std::string_view kind = kKind) {
    return qm::test::run_coroutine(overwrite_value_document(pool_, locks_, path, kind, data));
  }

  qm::test::TempFolder folder_;
  async::BlockingPool pool_{2};
  DocumentPathLocks locks_;
};

TEST_F(ValueDocument, FirstWriteIsRevisionOneInNewFoldersAndEachWriteRaisesItByOne) {
  const fs::path path = folder_ / "workspaces" / "proj" / "workspace-autosave.doc";
  ASSERT_EQ(write(path, json::Object{{"n", 1}}).value(), 1u);
  ASSERT_EQ(write(path, json::Object{{"n", 2}}).value(), 2u);

  auto stored = persistence::load_document_blocking<json::Value>(path, kKind);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->revision, 2u);
  EXPECT_EQ((*stored)->data, (json::Value(json::Object{{"n", 2}})));
  EXPECT_EQ(locks_.size(), 0u);
}

struct StoredCase {
  const char* name;
  std::string content;
  std::string error;
};

class BlockedValueDocument : public ValueDocument, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(BlockedValueDocument, AnswersTheLoadErrorAndLeavesTheFileByteIdentical) {
  const fs::path path = folder_.write_file("doc/workspace-autosave.doc", GetParam().content);
  auto written = write(path, json::Object{{"n", 1}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display().substr(0, GetParam().error.size()), GetParam().error);
  EXPECT_EQ(read_all(path), GetParam().content);
}

std::string envelope(std::string_view kind, std::string_view sha, std::string_view data) {
  return R"({"kind":")" + std::string(kind) +
         R"(","revision":4,"updatedAtUtc":"2026-01-01T00:00:00Z","sha256":")" + std::string(sha) +
         R"(","data":)" + std::string(data) + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Files, BlockedValueDocument,
    ::testing::Values(
        StoredCase{"Empty", "", "document JSON failed: "},
        StoredCase{"NotJson", "autosave", "document JSON failed: "},
        StoredCase{
            "OtherKind",
            envelope("quillmere.scene.v1", persistence::document_checksum_of_value(json::Object{}), "{}"),
            "document kind mismatch: expected quillmere.workspace-autosave.v1, found quillmere.scene.v1"},
        StoredCase{
            "EditedData",
            envelope(kKind, persistence::document_checksum_of_value(json::Object{}), R"({"edited":1})"),
            "document checksum mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValueDocument, UnreadableFileFailsAsIoWithoutWriting) {
  const fs::path path = folder_ / "doc" / "workspace-autosave.doc";
  fs::create_directories(path);  // a folder where the file should be
  auto written = write(path, json::Object{});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().io(), nullptr);
  EXPECT_TRUE(fs::is_directory(path));
}

// Many writers of one path at once, on several threads: each must get its own revision.
TEST_F(ValueDocument, OverlappingWritersGetDistinctRevisions) {
  const fs::path path = folder_ / "doc" / "workspace-autosave.doc";
  constexpr int kWriters = 12;
  asio::io_context io(3);
  std::vector<std::uint64_t> revisions;
  std::mutex revisions_mutex;
  std::atomic<int> failures{0};
  auto writer = [&](int i) -> asio::awaitable<void> {
    const json::Value data = json::Object{{"writer", i}};
    auto written = co_await overwrite_value_document(pool_, locks_, path, kKind, data);
    if (!written) {
      ++failures;
      co_return;
    }
    std::lock_guard<std::mutex> hold(revisions_mutex);
    revisions.push_back(*written);
  };
  for (int i = 0; i < kWriters; ++i) asio::co_spawn(io, writer(i), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  std::sort(revisions.begin(), revisions.end());
  std::vector<std::uint64_t> expected(kWriters);
  for (int i = 0; i < kWriters; ++i) expected[i] = static_cast<std::uint64_t>(i + 1);
  EXPECT_EQ(revisions, expected);
  auto stored = persistence::load_document_blocking<json::Value>(path, kKind);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->revision, static_cast<std::uint64_t>(kWriters));
  EXPECT_EQ(locks_.size(), 0u);
}

TEST(DocumentPathLocks, SecondHolderOfOnePathWaitsAndOtherPathsDoNot) {
  DocumentPathLocks locks;
  asio::io_context io;
  std::vector<std::string> order;
  std::optional<DocumentPathLocks::Guard> first;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first.emplace(co_await locks.lock("/data/a/../a/x.doc"));
        order.push_back("first");
      },
      asio::detached);
  io.run();
  io.restart();
  ASSERT_EQ(locks.size(), 1u);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto second = co_await locks.lock("/data/a/x.doc");  // the same path, spelt otherwise
        order.push_back("second");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto other = co_await locks.lock("/data/b/x.doc");
        order.push_back("other");
      },
      asio::detached);
  // The waiter keeps the context busy, so run only what is ready.
  io.poll();
  io.restart();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "other"}));
  EXPECT_EQ(locks.size(), 1u);  // the waiter keeps the entry alive

  first.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "other", "second"}));
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace qm::templates
