#include "net/headers.hpp"

#include <algorithm>

namespace qm::net {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const Header& h : items_) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

void Headers::add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(items_.begin(), items_.end(), [&](const Header& h) { return iequals(h.name, name); });
  if (first == items_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  first->value = std::move(value);
  auto rest = std::remove_if(first + 1, items_.end(), [&](const Header& h) { return iequals(h.name, name); });
  items_.erase(rest, items_.end());
}

std::size_t Headers::erase(std::string_view name) {
  auto rest = std::remove_if(items_.begin(), items_.end(), [&](const Header& h) { return iequals(h.name, name); });
  std::size_t n = static_cast<std::size_t>(items_.end() - rest);
  items_.erase(rest, items_.end());
  return n;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : items_) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

}  // namespace qm::net
