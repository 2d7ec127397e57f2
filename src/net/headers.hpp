#pragma once
// Header list of one request or response: kept in arrival order, names compared without regard to
// letter case. Lookups see the first occurrence only, which is the rule every handler relies on.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::net {

struct Header {
  std::string name;
  std::string value;
};

class Headers {
 public:
  using const_iterator = std::vector<Header>::const_iterator;

  // Value of the first header with this name, or nullptr.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Appends, keeping any earlier header of the same name.
  void add(std::string name, std::string value);
  // Replaces every header of this name with one (added at the end when there was none).
  void set(std::string name, std::string value);
  // Removes every header of this name; returns how many were removed.
  std::size_t erase(std::string_view name);
  // All values of this name, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }

 private:
  std::vector<Header> items_;
};

// ASCII case-insensitive comparison, as header names need.
bool iequals(std::string_view a, std::string_view b);

}  // namespace qm::net
