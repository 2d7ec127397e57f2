#include "net/client/client_message.hpp"

#include <algorithm>
#include <cctype>

namespace qm::net {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> find_header(const std::vector<ClientHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (same_name(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

}  // namespace

ClientRequest ClientRequest::json(std::string method, std::string url, std::string body) {
  ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string_view> DownloadResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

}  // namespace qm::net
