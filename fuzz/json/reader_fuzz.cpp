// Reads arbitrary bytes as JSON; whatever reads must write and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const ReadOptions& options : {kRequestBodyReadOptions, kDocumentReadOptions}) {
    Result<Value> first = parse(text, options);
    if (!first) continue;
    const std::string compact = write_compact(*first);
    Result<Value> again = parse(compact, options);
    if (!again || !(*again == *first) || write_compact(*again) != compact) __builtin_trap();
    Result<Value> pretty = parse(write_pretty(*first), options);
    if (!pretty || !(*pretty == *first)) __builtin_trap();
  }
  return 0;
}
