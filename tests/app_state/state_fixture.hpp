#pragma once
// A data folder, a blocking pool and a way to run a coroutine to its end, for tests of the shared
// state and of what works on it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <thread>

#include "app_state/app_state.hpp"
#include "persistence/document.hpp"
#include "persistence/temp_folder.hpp"
#include "registry/store.hpp"
#include "support/install_registry.hpp"
#include "trigger_graph/store.hpp"

namespace qm::app_state {

class StateFixture : public persistence::TempFolder {
 protected:
  std::shared_ptr<StateConfig> make_config() const {
    auto config = std::make_shared<app_state::StateConfig>();
    config->set_data_dir(dir());
    return config;
  }

  // Runs the coroutine on a fresh io_context (`threads` threads) until it and everything it spawned end.
  template <class T>
  static T run(boost::asio::awaitable<T> work, int threads = 1) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    boost::asio::co_spawn(io, wrapped(std::move(work)),
                          [&](std::exception_ptr error, std::optional<T> value) {
                            failure = error;
                            result = std::move(value);
                          });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : extra) thread.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  Expected<AppState, StartupError> build(std::map<std::string, std::string> env = {}) {
    return run(
        AppState::build(make_config(), pool_, [env](const std::string& name) -> std::optional<std::string> {
          const auto found = env.find(name);
          if (found == env.end()) return std::nullopt;
          return found->second;
        }));
  }

 public:
  // A document with a right checksum over the sorted form of `data`.
  static void save(const std::filesystem::path& path, std::string_view kind, const json::Value& data,
                   std::uint64_t previous_revision = 0) {
    auto saved = persistence::save_document_blocking(path, kind, previous_revision, data);
    ASSERT_TRUE(saved) << saved.error().display();
  }

  // A graph of one button trigger wired to one action; `wired` false leaves the trigger an orphan.
  static trigger_graph::TriggerGraph sample_graph(bool wired = true) {
    const std::string trigger = R"({"nodeType":"trigger","id":"t","kind":"button"})";
    const std::string action =
        R"({"nodeType":"action","id":"a","kind":"setScale","target_object_id":"o","target":"All","states":{},)"
        R"("transitions":{},"priority":0,"enabled":true})";
    auto read = trigger_graph::read_trigger_graph(
        R"({"schemaVersion":1,"graphId":"g","name":"Show","nodes":[)" +
        (wired ? trigger + "," + action : trigger) + R"(],"edges":[)" +
        (wired ? R"({"id":"e","fromNodeId":"t","toNodeId":"a","order":0})" : "") + "]}");
    EXPECT_TRUE(read) << read.error().display();
    return read ? std::move(*read) : trigger_graph::TriggerGraph{};
  }

  // A trigger-graph state document at `revision`, with its right checksum.
  static void save_trigger_graph(const std::filesystem::path& path,
                                 const trigger_graph::TriggerGraphDocument& data, std::uint64_t revision) {
    write_document(path,
                   persistence::write_envelope(
                       {std::string(trigger_graph::kTriggerGraphStateKind), revision, text::UtcTime::now(),
                        trigger_graph::trigger_graph_document_checksum(data)},
                       [&](json::Writer& w) { trigger_graph::write_trigger_graph_document_data(w, data); }));
  }

  // A document that holds one bare graph under `kind` (the older trigger-graph kind, or another).
  static void save_bare_graph(const std::filesystem::path& path, std::string_view kind,
                              const trigger_graph::TriggerGraph& data, std::uint64_t revision) {
    write_document(
        path,
        persistence::write_envelope(
            {std::string(kind), revision, text::UtcTime::now(), trigger_graph::trigger_graph_checksum(data)},
            [&](json::Writer& w) { json::Codec<trigger_graph::TriggerGraph>::write(w, data); }));
  }

  static void write_document(const std::filesystem::path& path, std::string_view bytes) {
    auto written = persistence::write_document_bytes(path, bytes);
    ASSERT_TRUE(written) << written.error().display();
  }

  // A registry without buttons, told apart by the IFX it names.
  static registry::ProjectRegistry sample_registry(std::string source_ifx) {
    registry::ProjectRegistry sample;
    sample.project_uuid = *text::Uuid::parse("00000000-0000-4000-8000-0000000000aa");
    sample.source_ifx = std::move(source_ifx);
    return sample;
  }

  static void save_registry(const std::filesystem::path& path, const registry::ProjectRegistry& stored) {
    auto saved = persistence::save_document_blocking(path, registry::kRegistryDocumentKind, 0, stored);
    ASSERT_TRUE(saved) << saved.error().display();
  }

  // The file text of a registry document whose checksum no longer matches its data.
  static std::string tampered_registry_text() {
    const registry::ProjectRegistry stored = sample_registry("show.ifx");
    return persistence::write_envelope(
        {std::string(registry::kRegistryDocumentKind), 1, {}, persistence::document_checksum(stored)},
        [](json::Writer& writer) {
          json::Codec<registry::ProjectRegistry>::write(writer, sample_registry("edited.ifx"));
        });
  }

  // Installs `next` as a registry writer would, under the writer lock.
  static void install_registry(AppState& state, std::optional<registry::ProjectRegistry> next) {
    test::install_registry(state, std::move(next));
  }

 protected:
  std::shared_ptr<async::BlockingPool> pool_ = std::make_shared<async::BlockingPool>(2);
};

}  // namespace qm::app_state
