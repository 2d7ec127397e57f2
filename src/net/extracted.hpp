#pragma once
// What a handler asked to read from a request, or the answer that refuses the request.
//
//   Extracted<std::string_view> body = read_body(req);
//   if (!body) co_return std::move(body).rejection();

#include <utility>
#include <variant>

#include "net/response.hpp"

namespace qm::net {

template <class T>
class [[nodiscard]] Extracted {
 public:
  Extracted(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Extracted(Response rejection) : state_(std::in_place_index<1>, std::move(rejection)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Response& rejection() const& { return std::get<1>(state_); }
  Response&& rejection() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Response> state_;
};

}  // namespace qm::net
