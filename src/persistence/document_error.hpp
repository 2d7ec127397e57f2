#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "expected/expected.hpp"
#include "json/error.hpp"

namespace qm::persistence {

// The error of every document load and save. Other subsystems wrap it and show its display text
// in their answers; its debug form is what an operator sees when a start-up load fails.
class DocumentError {
 public:
  struct Io {
    std::error_code error;
  };
  struct Json {
    json::Error error;
  };
  struct Kind {
    std::string expected;
    std::string actual;
  };
  struct Checksum {};
  // The blocking write task did not complete; carries the pool's text for it.
  struct Join {
    std::string failure;
  };
  // A save that would need a revision beyond the largest unsigned 64-bit number. It is reported
  // through the Io case, so callers that map Io to a persistence failure keep doing so.
  static DocumentError revision_exhausted();

  DocumentError(Io io) : value_(std::move(io)) {}
  DocumentError(Json json) : value_(std::move(json)) {}
  DocumentError(Kind kind) : value_(std::move(kind)) {}
  DocumentError(Checksum checksum) : value_(checksum) {}
  DocumentError(Join join) : value_(std::move(join)) {}

  const Io* io() const { return std::get_if<Io>(&value_); }
  const Json* json() const { return std::get_if<Json>(&value_); }
  const Kind* kind() const { return std::get_if<Kind>(&value_); }
  bool is_checksum() const { return std::holds_alternative<Checksum>(value_); }
  const Join* join() const { return std::get_if<Join>(&value_); }

  // "document I/O failed: …", "document JSON failed: …", "document kind mismatch: expected …,
  // found …", "document checksum mismatch", "document write task failed: …".
  std::string display() const;
  // Io(…), Json(…), Kind { expected: "…", actual: "…" }, Checksum, Join(…).
  std::string debug_form() const;
  // The carried error's own text (Io, Json, Join); none for Kind and Checksum.
  std::optional<std::string> source() const;

 private:
  std::variant<Io, Json, Kind, Checksum, Join> value_;
};

// A value or a DocumentError.
template <class T>
using DocumentResult = Expected<T, DocumentError>;

// The I/O error's own renderings: the operating system's text with its code, or the fixed text of
// a failure the system does not name.
std::string io_error_display(const std::error_code& error);
std::string io_error_debug_form(const std::error_code& error);

}  // namespace qm::persistence
