#pragma once
// The answer of the mapping endpoints: the mapping list they produced, or the error they met.
//
//   co_return mapping_list_response(slot.draft);
//   co_return mapping_list_response(Unexpected(ApiError{409, "..."}));

#include <vector>

#include "domain/button_mapping.hpp"
#include "expected/expected.hpp"
#include "http/api_error.hpp"
#include "net/response.hpp"

namespace qm::http {

using MappingListOutcome = Expected<std::vector<domain::ButtonMapping>, ApiError>;

// A list: status 200 with the compact response form of the list ("[]" when empty). An error:
// the error's own answer, and no part of any list.
net::Response mapping_list_response(MappingListOutcome outcome);

}  // namespace qm::http
