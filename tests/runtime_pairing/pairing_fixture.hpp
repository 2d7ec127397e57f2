#pragma once
// A pairing handle on a running I/O context with an in-memory credential store whose calls can be
// made to fail, and a preloader that records its calls and can be held open.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime_pairing/pairing_handle.hpp"

namespace qm::runtime_pairing::test {

class MemoryCredentialStore final : public PairingCredentialStore {
 public:
  Expected<std::optional<PairingCredential>, std::string> load() const override {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  Expected<void, std::string> save(const PairingCredential& credential) const override {
    std::lock_guard lock(mutex_);
    ++saves_;
    if (save_error_) return Unexpected(*save_error_);
    stored_ = credential;
    return {};
  }
  Expected<void, std::string> remove() const override {
    std::lock_guard lock(mutex_);
    ++removes_;
    if (remove_error_) return Unexpected(*remove_error_);
    stored_.reset();
    return {};
  }

  void put(std::optional<PairingCredential> credential) {
    std::lock_guard lock(mutex_);
    stored_ = std::move(credential);
  }
  std::optional<PairingCredential> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  void fail_saves(std::string text) {
    std::lock_guard lock(mutex_);
    save_error_ = std::move(text);
  }
  void fail_removes(std::string text) {
    std::lock_guard lock(mutex_);
    remove_error_ = std::move(text);
  }
  int saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  int removes() const {
    std::lock_guard lock(mutex_);
    return removes_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<PairingCredential> stored_;
  std::optional<std::string> save_error_;
  std::optional<std::string> remove_error_;
  mutable int saves_ = 0;
  mutable int removes_ = 0;
};

// Records each preload; while held, a preload blocks its thread until released.
class RecordingPreloader final : public dispatch::ScenePreloader {
 public:
  boost::asio::awaitable<dispatch::RuntimePreloadOutcome> preload(
      std::optional<json::Value> scene, RuntimePairingState pairing) const override {
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({std::move(scene), std::move(pairing)});
      gate = gate_;
      entered_.notify_all();
    }
    if (gate.valid()) gate.wait();
    co_return outcome_;
  }

  struct Call {
    std::optional<json::Value> scene;
    RuntimePairingState pairing;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void hold() { gate_ = release_.get_future().share(); }
  // Idempotent, so the fixture can release a preload a failed test left held.
  void release() {
    std::lock_guard lock(mutex_);
    if (gate_.valid() && !released_) release_.set_value();
    released_ = true;
  }
  bool wait_until_entered(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return entered_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
  }
  dispatch::RuntimePreloadOutcome outcome_;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable entered_;
  mutable std::vector<Call> calls_;
  std::promise<void> release_;
  std::shared_future<void> gate_;
  bool released_ = false;
};

class PairingFixture : public ::testing::Test {
 protected:
  PairingFixture() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~PairingFixture() override {
    preloader->release();
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }

  std::shared_ptr<RuntimePairing> make_pairing(RuntimePairingState initial = {}) {
    RuntimePairingServices services;
    services.store = store;
    services.blocking = blocking;
    services.diagnostics = diagnostics;
    services.scene_copy = [this]() -> boost::asio::awaitable<std::optional<json::Value>> { co_return scene; };
    services.preloader = preloader;
    services.configured_runtime_url = configured_runtime_url;
    services.deadlines =
        RuntimeDeadlines{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), discovery_probe};
    services.reconnect_delay = std::chrono::milliseconds(10);
    return std::make_shared<RuntimePairing>(std::move(initial), std::move(services));
  }

  // Runs the coroutine on the fixture's threads and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return start(std::move(work)).get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
  }
  void run(boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
  }

  boost::asio::io_context& io_context() { return io_; }

  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<async::BlockingPool> blocking = std::make_shared<async::BlockingPool>(2);
  diagnostics::DiagnosticsLog diagnostics{500};
  std::shared_ptr<RecordingPreloader> preloader = std::make_shared<RecordingPreloader>();
  std::optional<json::Value> scene;
  std::optional<std::string> configured_runtime_url;
  std::chrono::milliseconds discovery_probe{2000};

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qm::runtime_pairing::test
