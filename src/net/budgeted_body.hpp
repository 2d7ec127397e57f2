#pragma once
// A Beast body for requests: a string that grows as the body's bytes arrive, each growth taken
// from the server's body budget first, so the budget is charged what the buffer holds. Beast's own
// string body reserves the announced length at the first byte, so a peer announcing large bodies
// and sending nothing would hold memory the budget never saw. Not for use outside src/net/.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "net/body_budget.hpp"

namespace qm::net {

struct BudgetedBody {
  struct value_type {
    std::string bytes;
    BodyBudget::Hold* hold = nullptr;  // set before the body is read; none: not counted
    // The most the body may hold (the parser stops it there too); its buffer never grows past it.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  };

  // A buffer doubles up to this size, then grows by this much or by half, whichever is more: a body
  // is charged at most half again what arrived, or this much more, in few enough copies that the
  // allocator reuses what they free (growing by a fixed step made a 2 MiB upload 15 times slower).
  static constexpr std::size_t kGrowthStep = 256 * 1024;

  // The capacity a buffer of `capacity` bytes grows to when it must hold `needed`: never past
  // `most`, and never past kSmallBodyBytes while the body is small, so a chunked body counts as
  // small as long as what arrived does.
  static std::size_t grown_capacity(std::size_t capacity, std::size_t needed, std::uint64_t most) {
    const std::size_t growth = capacity < kGrowthStep ? capacity : std::max(kGrowthStep, capacity / 2);
    std::size_t next = capacity + growth;
    if (needed <= kSmallBodyBytes) next = std::min(next, kSmallBodyBytes);
    next = static_cast<std::size_t>(std::min<std::uint64_t>(next, most));
    return std::max(next, needed);
  }

  // Ends a body read with this code when the budget refuses the body its next bytes.
  static boost::system::error_code refused() { return boost::asio::error::no_buffer_space; }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) announced_ = *length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::string& bytes = body_.bytes;
      const std::size_t extra = boost::asio::buffer_size(buffers);
      const std::size_t needed = bytes.size() + extra;
      if (needed > bytes.capacity()) {
        // Up to the announced length or the body's limit (the parser holds the body to both).
        const std::size_t next = grown_capacity(bytes.capacity(), needed, std::min(announced_, body_.limit));
        if (body_.hold && !body_.hold->grow_to(next)) {
          ec = refused();
          return 0;
        }
        // A fresh string takes exactly what was asked, where growing one in place may round up:
        // what is counted is what is allocated.
        std::string grown;
        grown.reserve(next);
        grown.append(bytes);
        bytes.swap(grown);
      }
      for (const auto b : boost::beast::buffers_range_ref(buffers))
        bytes.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::uint64_t announced_ = std::numeric_limits<std::uint64_t>::max();  // none for chunked bodies
  };
};

}  // namespace qm::net
