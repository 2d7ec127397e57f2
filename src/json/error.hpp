#pragma once
// The JSON kit's failure: a message, the reader's position and, for request bodies, the path of
// the failing value. Every failure of the kit is a value of this type, never an exception.
//
//   json::Result<json::Value> r = json::parse(text);
//   if (!r) log(r.error().display());   // "expected value at line 1 column 2"
//   else use(*r);

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace qm::json {

struct Error {
  std::string message;
  // Line counts from 1; column is the number of bytes already read on that line. Both are 0 when
  // the failure has no place in a text (a record read from an already-parsed Value).
  std::size_t line = 0;
  std::size_t column = 0;
  // Where in a request body the failure happened ("[1].states.on.method", "graph.nodes[3]");
  // empty for documents and for failures of the body as a whole.
  std::string path;

  bool has_position() const { return line != 0; }
  // "msg at line L column C", or the message alone without a position.
  std::string display() const;
  // "path: msg at line L column C"; without a path the same as display().
  std::string display_with_path() const;
};

// Value or Error; the kit's small stand-in for std::expected.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(state_); }
  Error& error() { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace qm::json
