#pragma once
// One HTTP response. The body is either held in memory, a file region the kernel copies to the
// socket (so a large asset never sits in memory whole), or produced piece by piece by a stream
// (event streams).
// For HEAD requests the session sends the headers and the length GET would have sent, no body.
//
//   Response r = Response::text(413, "Failed to buffer the request body: length limit exceeded");
//   Response f = Response::file_region(path, 0, size, "model/gltf-binary");

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/file_descriptor.hpp"
#include "net/headers.hpp"

namespace qm::net {

class BodyStream;  // net/body_stream.hpp

// A byte range of a file, sent as the body. Without a descriptor the session opens the path when
// it writes the body and never for HEAD; a file that has shrunk ends the connection rather than
// send short bytes.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // When set, the body is read from this already open file and `path` is not opened again.
  std::shared_ptr<const FileDescriptor> descriptor;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;        // when set, replaces `body`
  std::shared_ptr<BodyStream> stream;  // when set, replaces `body`; sent without a length
  // Close the connection after this response (the session also closes on its own grounds).
  bool close_connection = false;

  // Status with an empty body.
  static Response empty(unsigned status);
  // "text/plain; charset=utf-8" body.
  static Response text(unsigned status, std::string body);
  // "application/json" body, already serialized.
  static Response json(unsigned status, std::string body);
  static Response file_region(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
                              std::string content_type);

  // Length the body has (or would have, for HEAD); none for streams.
  std::optional<std::uint64_t> body_length() const;
};

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";

}  // namespace qm::net
