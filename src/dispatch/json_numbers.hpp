#pragma once
// How the hand-off and the command builder read numbers out of the scene and the graph: JSON
// integers count as numbers, and nothing non-finite gets through. And how bodies for the runtime
// write them: every exponent with its sign (1e+16, 2.5e-7), as the runtime reads them.

#include <array>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace qm::dispatch {

// The value as a finite double; none when it is absent, not a number or not finite.
std::optional<double> finite_number(const json::Value* value);

// Length within 0.0005 of 1, bounds included.
bool is_unit_length(const std::array<double, 4>& quaternion);

// Compact JSON of a body the runtime receives; documents keep the unsigned exponent form.
std::string write_runtime_json(const json::Value& body);

}  // namespace qm::dispatch
