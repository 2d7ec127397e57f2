#pragma once
// Attribute lists of start and self-closing tags, read leniently: a malformed attribute, the
// second and later occurrences of a name, and a value with an undefined or malformed reference
// are left out; the rest keep document order with references resolved.
//
//   auto list = read_attributes(event.body);
//   if (const Attribute* name = find_attribute(list, "name")) use(name->value);

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::xml {

struct Attribute {
  std::string_view name;
  std::string value;  // references resolved
};

std::vector<Attribute> read_attributes(std::string_view attribute_text);

// The first attribute whose name equals `name` ignoring ASCII case, or null.
const Attribute* find_attribute(const std::vector<Attribute>& list, std::string_view name);
// The first attribute whose name equals any of `names` ignoring ASCII case, or null.
const Attribute* find_attribute(const std::vector<Attribute>& list,
                                std::initializer_list<std::string_view> names);

// Resolves the five predefined entities and character references; none for anything else.
std::optional<std::string> resolve_references(std::string_view raw);

}  // namespace qm::xml
