// The two files an optimizer run leaves that the service reads back: metrics.json and the cache
// manifest. Whatever reads must also write back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "optimization/cache_manifest.hpp"
#include "optimization/profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace qm::optimization;
  if (auto metrics = OptimizationMetrics::from_json(text)) {
    auto again = OptimizationMetrics::from_json(metrics->to_json());
    if (!again || !(*again == *metrics)) std::abort();
  }
  if (auto manifest = qm::json::from_text<CacheManifest>(text)) {
    auto again = qm::json::from_text<CacheManifest>(write_manifest_json(*manifest));
    if (!again || again->derivative != manifest->derivative || again->metrics != manifest->metrics ||
        again->optimizer_identity != manifest->optimizer_identity) {
      std::abort();
    }
  }
  return 0;
}
