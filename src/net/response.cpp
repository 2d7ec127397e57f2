#include "net/response.hpp"

namespace qm::net {

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::string(kTextPlainUtf8));
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::file_region(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
                               std::string content_type) {
  Response r;
  r.headers.add("content-type", std::move(content_type));
  r.file = FileBody{std::move(path), offset, length, {}};
  return r;
}

std::optional<std::uint64_t> Response::body_length() const {
  if (stream) return std::nullopt;
  if (file) return file->length;
  return body.size();
}

}  // namespace qm::net
