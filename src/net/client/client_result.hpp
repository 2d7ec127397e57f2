#pragma once
// A value or the client failure that prevented it (g++ 12's C++20 has no std::expected).

#include <utility>
#include <variant>

#include "net/client/client_error.hpp"

namespace qm::net {

template <class T>
class [[nodiscard]] ClientResult {
 public:
  ClientResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  ClientResult(ClientError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const ClientError& error() const& { return std::get<1>(state_); }
  ClientError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, ClientError> state_;
};

}  // namespace qm::net
