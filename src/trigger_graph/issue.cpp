#include "trigger_graph/issue.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <utility>

namespace qm::trigger_graph {
namespace {

TriggerGraphIssue with_text(TriggerGraphIssue::Kind kind, std::string text) {
  TriggerGraphIssue issue;
  issue.kind = kind;
  issue.text = std::move(text);
  return issue;
}

std::string_view kind_name(TriggerGraphIssue::Kind kind) {
  using Kind = TriggerGraphIssue::Kind;
  switch (kind) {
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion";
    case Kind::DuplicateNode:
      return "DuplicateNode";
    case Kind::DuplicateEdge:
      return "DuplicateEdge";
    case Kind::MissingReference:
      return "MissingReference";
    case Kind::UnsupportedEdge:
      return "UnsupportedEdge";
    case Kind::UnsupportedKind:
      return "UnsupportedKind";
    case Kind::MissingTarget:
      return "MissingTarget";
    case Kind::MalformedAction:
      return "MalformedAction";
    case Kind::Orphan:
      return "Orphan";
    case Kind::Cycle:
      return "Cycle";
  }
  return "Cycle";
}

// Characters a reader could not see or tell apart, shown by code point instead.
bool shown_by_code_point(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return false;
  }
}

void append_code_point(std::string& out, UChar32 c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

}  // namespace

TriggerGraphIssue TriggerGraphIssue::unsupported_version(std::uint32_t version) {
  TriggerGraphIssue issue;
  issue.kind = Kind::UnsupportedVersion;
  issue.schema_version = version;
  return issue;
}
TriggerGraphIssue TriggerGraphIssue::duplicate_node(std::string id) {
  return with_text(Kind::DuplicateNode, std::move(id));
}
TriggerGraphIssue TriggerGraphIssue::duplicate_edge(std::string id) {
  return with_text(Kind::DuplicateEdge, std::move(id));
}
TriggerGraphIssue TriggerGraphIssue::missing_reference(std::string edge_id) {
  return with_text(Kind::MissingReference, std::move(edge_id));
}
TriggerGraphIssue TriggerGraphIssue::unsupported_edge(std::string edge_id) {
  return with_text(Kind::UnsupportedEdge, std::move(edge_id));
}
TriggerGraphIssue TriggerGraphIssue::unsupported_kind(std::string kind) {
  return with_text(Kind::UnsupportedKind, std::move(kind));
}
TriggerGraphIssue TriggerGraphIssue::missing_target(std::string node_id) {
  return with_text(Kind::MissingTarget, std::move(node_id));
}
TriggerGraphIssue TriggerGraphIssue::malformed_action(std::string node_id, std::string reason) {
  TriggerGraphIssue issue = with_text(Kind::MalformedAction, std::move(node_id));
  issue.reason = std::move(reason);
  return issue;
}
TriggerGraphIssue TriggerGraphIssue::orphan(std::string node_id) {
  return with_text(Kind::Orphan, std::move(node_id));
}
TriggerGraphIssue TriggerGraphIssue::cycle() { return TriggerGraphIssue{}; }

std::string TriggerGraphIssue::debug_form() const {
  std::string out(kind_name(kind));
  switch (kind) {
    case Kind::Cycle:
      return out;
    case Kind::UnsupportedVersion:
      return out + "(" + std::to_string(schema_version) + ")";
    case Kind::MalformedAction:
      return out + " { id: " + debug_quoted(text) + ", reason: " + debug_quoted(reason) + " }";
    default:
      return out + "(" + debug_quoted(text) + ")";
  }
}

std::string issues_debug_form(const std::vector<TriggerGraphIssue>& issues) {
  std::string out = "[";
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out += ", ";
    out += issues[i].debug_form();
  }
  out += "]";
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  while (index < size) {
    const std::int32_t start = index;
    UChar32 c = 0;
    U8_NEXT(bytes, index, size, c);
    if (c < 0) {
      // Texts come from the JSON reader and are valid UTF-8; a stray byte shows as U+FFFD.
      append_code_point(out, 0xFFFD);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (shown_by_code_point(c)) {
          append_code_point(out, c);
        } else {
          out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qm::trigger_graph
