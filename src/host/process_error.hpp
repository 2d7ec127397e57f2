#pragma once
// The one error value a process run ends with. The entry prints "Error: " + debug_form();
// service mode reports display().
//
//   ProcessError::os(EADDRINUSE).debug_form()
//     -> Os { code: 98, kind: AddrInUse, message: "Address already in use" }
//   ProcessError::other("bad option").debug_form()   -> Custom { kind: Other, error: "bad option" }
//   ProcessError::text("catalog failed").debug_form() -> "catalog failed"

#include <optional>
#include <string>
#include <system_error>

namespace qm::host {

class ProcessError {
 public:
  // An operating-system error.
  static ProcessError os(int code);
  static ProcessError os(const std::error_code& error);
  // An input/output error of kind "other" carrying a text (command-line refusals, --help).
  static ProcessError other(std::string text);
  // A bare text error, e.g. a router that could not be built.
  static ProcessError text(std::string text);
  // An error of another module, with its own renderings and the errno behind it, if any.
  static ProcessError wrapped(std::string debug_form, std::string display,
                              std::optional<int> os_code = std::nullopt);

  const std::string& debug_form() const { return debug_form_; }
  const std::string& display() const { return display_; }
  // The errno behind the error, when it is an operating-system error.
  std::optional<int> os_code() const { return os_code_; }

  // The same error, marked as already reported by other means (service mode reports a failed run
  // to the service manager and in its failure event): the entry then exits with status 1 without
  // an "Error: " line.
  ProcessError reported() const;
  bool already_reported() const { return reported_; }

 private:
  std::string debug_form_;
  std::string display_;
  std::optional<int> os_code_;
  bool reported_ = false;
};

}  // namespace qm::host
