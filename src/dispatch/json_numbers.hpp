#pragma once
// How the hand-off and the command builder read numbers out of the scene and the graph: JSON
// integers count as numbers, and nothing non-finite gets through.

#include <array>
#include <optional>

#include "json/value.hpp"

namespace qm::dispatch {

// The value as a finite double; none when it is absent, not a number or not finite.
std::optional<double> finite_number(const json::Value* value);

// Length within 0.0005 of 1, bounds included.
bool is_unit_length(const std::array<double, 4>& quaternion);

}  // namespace qm::dispatch
