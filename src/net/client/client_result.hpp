#pragma once
// A value or the client failure that prevented it.
//
//   net::ClientResult<ClientResponse> answer = co_await client.send(request);
//   if (!answer) co_return qm::Unexpected(answer.error());   // kind and message, e.g. Timeout

#include "expected/expected.hpp"
#include "net/client/client_error.hpp"

namespace qm::net {

template <class T>
using ClientResult = qm::Expected<T, ClientError>;

}  // namespace qm::net
