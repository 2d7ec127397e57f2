#include "net/client/request_check.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace qm::net {
namespace {

bool is_token(std::string_view text) {
  static constexpr std::string_view kSeparators = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || kSeparators.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

ClientError refused(std::string message) { return {ClientErrorKind::InvalidRequest, std::move(message)}; }

}  // namespace

std::optional<ClientError> check_request(const ClientRequest& request) {
  static constexpr std::array<std::string_view, 4> kWrittenByClient = {"Host", "Content-Length",
                                                                       "Transfer-Encoding", "Connection"};
  if (!is_token(request.method)) return refused("invalid HTTP method");
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) return refused("invalid header name");
    // The value is left out of the message: it may be a credential.
    if (!is_field_value(header.value))
      return refused("header " + header.name + " has a control character in its value");
    for (auto reserved : kWrittenByClient) {
      if (same_name(header.name, reserved)) return refused("header " + header.name + " is set by the client");
    }
  }
  return std::nullopt;
}

}  // namespace qm::net
