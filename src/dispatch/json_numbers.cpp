/*
 * Reads JSON numbers as finite doubles, accepting signed and unsigned integers as well as doubles,
 * checks that a quaternion has unit length, and writes runtime bodies in compact form with every
 * exponent signed.
 */
#include "dispatch/json_numbers.hpp"

#include <cmath>

#include "json/writer.hpp"

namespace qm::dispatch {

std::optional<double> finite_number(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  double n = 0.0;
  switch (value->kind()) {
    case json::Value::Kind::Int:
      n = static_cast<double>(value->as_int());
      break;
    case json::Value::Kind::Uint:
      n = static_cast<double>(value->as_uint());
      break;
    case json::Value::Kind::Double:
      n = value->as_double();
      break;
    default:
      return std::nullopt;
  }
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

bool is_unit_length(const std::array<double, 4>& quaternion) {
  const auto [x, y, z, w] = quaternion;
  // For example, (0, 0, 0, 1.001) has length 1.001, which is off by 0.001, so it fails.
  return std::abs(std::sqrt(x * x + y * y + z * z + w * w) - 1.0) <= 0.0005;
}

std::string write_runtime_json(const json::Value& body) {
  return json::write_compact(body, json::ExponentSign::Always);
}

}  // namespace qm::dispatch
