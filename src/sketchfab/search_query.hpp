#pragma once

#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "sketchfab/models.hpp"

namespace qm::sketchfab {

// Reads the search endpoint's query string (form-encoded: "+" is a space). `q` is required (it may
// be empty); a known parameter given twice, a flag other than "true" or "false" and a face count
// that is not an unsigned decimal number are refused with a description of the fault; unknown
// parameters are ignored.
Expected<SketchfabSearchQuery, std::string> parse_search_query(std::string_view raw_query);

}  // namespace qm::sketchfab
