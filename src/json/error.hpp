#pragma once
// The JSON kit's failure: a message, the reader's position and, for request bodies, the path of
// the failing value. Every failure of the kit is a value of this type, never an exception.
//
//   json::Result<json::Value> r = json::parse(text);
//   if (!r) log(r.error().display());   // "expected value at line 1 column 2"
//   else use(*r);
//   return qm::Unexpected(json::Error{"invalid length 3, expected struct Point with 2 elements"});

#include <cstddef>
#include <string>

#include "expected/expected.hpp"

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

// Value or Error.
template <class T>
using Result = qm::Expected<T, Error>;

}  // namespace qm::json
