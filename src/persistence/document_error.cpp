#include "persistence/document_error.hpp"

#include "platform/os_error.hpp"
#include "text/quoted.hpp"

namespace qm::persistence {
namespace {

class RevisionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "document revision"; }
  std::string message(int) const override {
    return "document revision is at its largest value and cannot be raised";
  }
};

const std::error_category& revision_category() {
  static const RevisionCategory category;
  return category;
}

bool is_os_error(const std::error_code& error) {
  return error.category() == std::system_category() || error.category() == std::generic_category();
}

std::string json_error_debug_form(const json::Error& error) {
  std::string out = "Error(" + text::quoted_text(error.message);
  if (error.has_position()) {
    out += ", line: " + std::to_string(error.line) + ", column: " + std::to_string(error.column);
  }
  return out + ")";
}

}  // namespace

std::string io_error_display(const std::error_code& error) {
  if (is_os_error(error)) return platform::OsError::from(error).display();
  return error.message();
}

std::string io_error_debug_form(const std::error_code& error) {
  if (is_os_error(error)) return platform::OsError::from(error).debug_form();
  return "Custom { kind: Other, error: " + text::quoted_text(error.message()) + " }";
}

DocumentError DocumentError::revision_exhausted() { return Io{std::error_code(1, revision_category())}; }

std::string DocumentError::display() const {
  struct Display {
    std::string operator()(const Io& e) const { return "document I/O failed: " + io_error_display(e.error); }
    std::string operator()(const Json& e) const { return "document JSON failed: " + e.error.display(); }
    std::string operator()(const Kind& e) const {
      return "document kind mismatch: expected " + e.expected + ", found " + e.actual;
    }
    std::string operator()(const Checksum&) const { return "document checksum mismatch"; }
    std::string operator()(const Join& e) const { return "document write task failed: " + e.failure; }
  };
  return std::visit(Display{}, value_);
}

std::string DocumentError::debug_form() const {
  struct Debug {
    std::string operator()(const Io& e) const { return "Io(" + io_error_debug_form(e.error) + ")"; }
    std::string operator()(const Json& e) const { return "Json(" + json_error_debug_form(e.error) + ")"; }
    std::string operator()(const Kind& e) const {
      return "Kind { expected: " + text::quoted_text(e.expected) + ", actual: " +
             text::quoted_text(e.actual) + " }";
    }
    std::string operator()(const Checksum&) const { return "Checksum"; }
    std::string operator()(const Join& e) const { return "Join(" + text::quoted_text(e.failure) + ")"; }
  };
  return std::visit(Debug{}, value_);
}

std::optional<std::string> DocumentError::source() const {
  if (const Io* e = io()) return io_error_display(e->error);
  if (const Json* e = json()) return e->error.display();
  if (const Join* e = join()) return e->failure;
  return std::nullopt;
}

}  // namespace qm::persistence
