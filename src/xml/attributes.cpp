#include "xml/attributes.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace qm::xml {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::optional<std::uint32_t> character_reference(std::string_view body) {
  bool hex = body.starts_with("x");
  std::string_view digits = body.substr(hex ? 1 : 0);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) return std::nullopt;  // also keeps the arithmetic from overflowing
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> resolve_references(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    std::size_t semicolon = raw.find(';', amp + 1);
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::string_view body = raw.substr(amp + 1, semicolon - amp - 1);
    if (body == "amp") {
      out += '&';
    } else if (body == "lt") {
      out += '<';
    } else if (body == "gt") {
      out += '>';
    } else if (body == "quot") {
      out += '"';
    } else if (body == "apos") {
      out += '\'';
    } else if (body.starts_with("#")) {
      auto code_point = character_reference(body.substr(1));
      if (!code_point) return std::nullopt;
      append_utf8(out, *code_point);
    } else {
      return std::nullopt;  // undefined: declared entities are never expanded
    }
    pos = semicolon + 1;
  }
  return out;
}

std::vector<Attribute> read_attributes(std::string_view text) {
  std::vector<Attribute> list;
  std::unordered_set<std::string_view> seen;  // a hash set: a hostile tag may hold many names
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < text.size() && is_xml_space(text[pos])) ++pos;
  };
  for (;;) {
    skip_space();
    if (pos >= text.size()) break;
    std::size_t name_start = pos;
    while (pos < text.size() && !is_xml_space(text[pos]) && text[pos] != '=') ++pos;
    std::string_view name = text.substr(name_start, pos - name_start);
    bool name_ok = !name.empty() && name.find_first_of("\"'<>&/") == std::string_view::npos;
    skip_space();
    if (pos >= text.size() || text[pos] != '=') continue;  // a name without a value: left out
    ++pos;
    skip_space();
    if (pos >= text.size()) break;
    char quote = text[pos];
    if (quote != '"' && quote != '\'') {
      while (pos < text.size() && !is_xml_space(text[pos])) ++pos;  // unquoted value: left out
      continue;
    }
    std::size_t close = text.find(quote, pos + 1);
    if (close == std::string_view::npos) break;  // the rest of the tag is one broken value
    std::string_view raw = text.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    if (!name_ok) continue;
    if (!seen.insert(name).second) continue;
    if (auto value = resolve_references(raw)) list.push_back(Attribute{name, std::move(*value)});
  }
  return list;
}

const Attribute* find_attribute(const std::vector<Attribute>& list, std::string_view name) {
  for (const Attribute& attribute : list) {
    if (equals_ignoring_ascii_case(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

const Attribute* find_attribute(const std::vector<Attribute>& list,
                                std::initializer_list<std::string_view> names) {
  for (const Attribute& attribute : list) {
    for (std::string_view name : names) {
      if (equals_ignoring_ascii_case(attribute.name, name)) return &attribute;
    }
  }
  return nullptr;
}

}  // namespace qm::xml
