#pragma once
// An operating-system error (an errno value) with the renderings the service prints:
//
//   OsError{EADDRINUSE}.debug_form()
//     -> Os { code: 98, kind: AddrInUse, message: "Address already in use" }
//   OsError{EADDRINUSE}.display()
//     -> Address already in use (os error 98)
//
// The kind names are the fixed error-kind vocabulary operators and log readers already know.

#include <string>
#include <string_view>
#include <system_error>

namespace qm::platform {

struct OsError {
  int code = 0;

  // From a std::error_code of the system or generic category (asio's system errors included).
  static OsError from(const std::error_code& error);

  std::string_view kind_name() const;
  std::string message() const;  // the system's text for the code
  std::string debug_form() const;
  std::string display() const;
};

}  // namespace qm::platform
