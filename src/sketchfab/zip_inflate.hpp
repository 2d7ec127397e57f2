#pragma once
// One entry's data expanded straight from the bytes where the directory's reading placed it, so
// that what is judged and what is unpacked come from one reading of the archive.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "expected/expected.hpp"

namespace qm::sketchfab {

// Stored (0), deflate (8) and bzip2 (12): what archivers write for models, and all we expand.
bool is_inflatable_method(std::uint16_t method);

// Pulls the expanded bytes of one entry's stored data, a chunk at a time, so that the caller
// decides how far to read: nothing is expanded beyond what it asks for.
class EntryInflater {
 public:
  // `method` must be inflatable; `stored` is the entry's compressed data, borrowed.
  EntryInflater(std::uint16_t method, std::string_view stored);
  EntryInflater(const EntryInflater&) = delete;
  EntryInflater& operator=(const EntryInflater&) = delete;
  ~EntryInflater();

  // Up to out.size() more bytes: how many were written, 0 once the data has ended; or the fault
  // ("Compressed data invalid" for corrupt or truncated data).
  Expected<std::size_t, std::string> read(std::span<char> out);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace qm::sketchfab
