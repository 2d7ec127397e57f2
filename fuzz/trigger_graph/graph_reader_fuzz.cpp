// Reads arbitrary bytes as a trigger-graph state and as a bare graph, the graph also as a request
// body reads it. Whatever reads must write back to text that reads as the same records and writes
// the same bytes (the checksum relies on it), and validation must finish on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trigger_graph/graph.hpp"
#include "trigger_graph/graph_document.hpp"
#include "trigger_graph/validation.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void graph_round_trip(const qm::trigger_graph::TriggerGraph& graph) {
  using namespace qm::trigger_graph;
  const std::string compact = trigger_graph_compact(graph);
  // Our own output must read back whatever its depth: the writer may not produce what the
  // reader refuses.
  auto again = read_trigger_graph(compact, qm::json::kDocumentReadOptions);
  check(again.has_value());
  check(*again == graph);
  check(trigger_graph_compact(*again) == compact);
  auto pretty = read_trigger_graph(trigger_graph_pretty(graph), qm::json::kDocumentReadOptions);
  check(pretty.has_value() && *pretty == graph);
  (void)validate_trigger_graph(graph);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::trigger_graph;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto graph = read_trigger_graph(text);
  if (graph) graph_round_trip(*graph);

  // An admin request body carries the graph under the same rules: the same graph, or the same
  // failure at the same place, with the path of the failing value added.
  auto in_request = read_trigger_graph(text, qm::json::kRequestBodyReadOptions);
  check(in_request.has_value() == graph.has_value());
  if (graph) {
    check(*in_request == *graph);
  } else {
    check(in_request.error().message == graph.error().message);
    check(in_request.error().line == graph.error().line);
    check(in_request.error().column == graph.error().column);
  }

  if (auto document = read_trigger_graph_document(text)) {
    const std::string compact = trigger_graph_document_compact(*document);
    auto again = read_trigger_graph_document(compact, qm::json::kDocumentReadOptions);
    check(again.has_value());
    check(*again == *document);
    check(trigger_graph_document_compact(*again) == compact);
    for (const auto* lane : {&document->draft, &document->published}) {
      if (lane->has_value()) (void)validate_trigger_graph((*lane)->graph);
    }
  }
  return 0;
}
