#pragma once
// Stamps every answer with x-request-id: a fresh version 4 UUID (lowercase, hyphenated) from the
// operating system's random source, replacing whatever an inner layer set. A client's own
// x-request-id is neither read nor passed on.
//
//   router.layer(request_id_layer());   // outermost

#include "net/handler.hpp"

namespace qm::http {

net::Layer request_id_layer();

}  // namespace qm::http
