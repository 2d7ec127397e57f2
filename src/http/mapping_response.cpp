#include "http/mapping_response.hpp"

#include <utility>

#include "domain/button_mapping_output.hpp"

namespace qm::http {

net::Response mapping_list_response(MappingListOutcome outcome) {
  if (!outcome) return std::move(outcome).error().into_response();
  return net::Response::json(200, domain::mapping_list_response_body(*outcome));
}

}  // namespace qm::http
