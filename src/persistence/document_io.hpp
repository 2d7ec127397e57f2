#pragma once
// The document load and save as asynchronous operations: the file work runs on the blocking pool
// and the caller's coroutine resumes on its own executor.
//
//   auto loaded = co_await persistence::load_document<json::Value>(pool, path, "quillmere.scene.v1");
//   auto saved = co_await persistence::save_document(pool, path, kind, slot.revision, next);
//   if (!saved) co_return persistence_failure(saved.error().display());

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "persistence/document.hpp"
#include "persistence/scene.hpp"

namespace qm::persistence {

// Blocking work that did not complete (it threw, or the pool dropped it) is the Join failure.
template <class T>
DocumentResult<T> join_outcome(Expected<DocumentResult<T>, async::JoinError>&& outcome) {
  if (!outcome) return Unexpected(DocumentError(DocumentError::Join{outcome.error().message()}));
  return std::move(*outcome);
}

template <class T>
boost::asio::awaitable<DocumentResult<std::optional<RevisionedDocument<T>>>> load_document(
    async::BlockingPool& pool, std::filesystem::path path, std::string kind) {
  co_return join_outcome(co_await async::run_blocking(pool, [&] { return load_document_blocking<T>(path, kind); }));
}

template <class T>
boost::asio::awaitable<DocumentResult<RevisionedDocument<T>>> save_document(async::BlockingPool& pool,
                                                                           std::filesystem::path path,
                                                                           std::string kind,
                                                                           std::uint64_t current_revision,
                                                                           const T& content,
                                                                           AtomicWriteFault fault = {}) {
  co_return join_outcome(co_await async::run_blocking(
      pool, [&] { return save_document_blocking(path, kind, current_revision, content, fault); }));
}

inline boost::asio::awaitable<DocumentResult<std::optional<StoredScene>>> load_scene_document(
    async::BlockingPool& pool, std::filesystem::path path) {
  co_return join_outcome(co_await async::run_blocking(pool, [&] { return load_scene_document_blocking(path); }));
}

// The caller keeps `scene` (unchanged) with the revision answered.
inline boost::asio::awaitable<DocumentResult<std::uint64_t>> save_scene_document(async::BlockingPool& pool,
                                                                                std::filesystem::path path,
                                                                                const json::Value& scene,
                                                                                std::uint64_t current_revision,
                                                                                AtomicWriteFault fault = {}) {
  co_return join_outcome(co_await async::run_blocking(
      pool, [&] { return save_scene_document_blocking(path, scene, current_revision, fault); }));
}

}  // namespace qm::persistence
