// Reading a large experience file: about 20 MB with 10,000 buttons, half bridge-button external
// assets and half wired button assets, padded with ordinary assets as real files are.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "registry/ifx_text.hpp"
#include "registry/merge.hpp"
#include "registry/parser/native_button.hpp"
#include "registry/store.hpp"

namespace {

// Builds the document in memory, alternating shapes by index: even indexes get an external button
// asset and odd ones a wired button asset. After each button, padding assets are appended until
// the text reaches that button's share of `target_bytes`, so padding is spread evenly rather than
// piled at the end.
std::string generate_experience(int buttons, std::size_t target_bytes) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Experience Id=\"bench-experience\">\n";
  std::string padding =
      "  <Asset Visual=\"Image\" Name=\"Backdrop\" Id=\"pad\">\n    <Attachments>\n"
      "      <EventTrigger EventType=\"Visual\" EventName=\"Shown\"><Note>ordinary content &amp; text</Note>"
      "</EventTrigger>\n    </Attachments>\n  </Asset>\n";
  for (int i = 0; i < buttons; ++i) {
    std::string n = std::to_string(i);
    if (i % 2 == 0) {
      text += "  <ExternalAsset ExternalAssetName=\"QuillmereButton\" Name=\"Button " + n + "\" id=\"ext-" +
              n +
              "\">\n    <Parameters>\n      <Parameter key=\"mode\" value=\"value:toggle\"/>\n"
              "      <Parameter key=\"displayName\">Button number " +
              n + "</Parameter>\n    </Parameters>\n  </ExternalAsset>\n";
    } else {
      text += "  <Asset Visual=\"Button\" Name=\"Wired " + n + "\" Id=\"asset-" + n +
              "\">\n    <Attachments>\n      <EventTrigger EventType=\"Visual\" EventName=\"Pressed\">\n"
              "        <InvokeService Target=\"player://externals/bridge/\" Type=\"Domain\" "
              "Name=\"reportQuillmereOn\" Delay=\"value:0\">\n        </InvokeService>\n"
              "      </EventTrigger>\n    </Attachments>\n  </Asset>\n";
    }
    // The share is divided first, then multiplied, so truncation applies once per step. With 20
    // MiB (20,971,520) and 10,000 buttons the step is 2,097, so the last button needs 20,970,000
    // bytes, just under the target before the closing tag.
    std::size_t wanted = target_bytes / static_cast<std::size_t>(buttons) * static_cast<std::size_t>(i + 1);
    while (text.size() < wanted) text += padding;
  }
  text += "</Experience>\n";
  return text;
}

const std::string& experience_text() {
  // A function-local static is generated once per process and shared by every benchmark below, so
  // the roughly 20 MB build stays out of all timings.
  static const std::string text = generate_experience(10'000, 20u << 20);
  return text;
}

void ParseButtons(benchmark::State& state) {
  const std::string& text = experience_text();
  for (auto _ : state) {
    auto parsed = qm::registry::parse_ifx_native_buttons(text);
    // Every iteration must report exactly one button per generated button, counting both shapes
    // and none from padding; anything else marks the run as failed rather than timing a wrong
    // result.
    if (!parsed || parsed->buttons.size() != 10'000) state.SkipWithError("unexpected parse result");
    benchmark::DoNotOptimize(parsed);
  }
  // Multiplying iterations by input size lets the report show throughput in bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseButtons)->Unit(benchmark::kMillisecond);

void DecodeUtf16(benchmark::State& state) {
  // Encoding happens once, outside the timed loop, and one untimed decode must return the exact
  // original text before any timing starts.
  std::string bytes = qm::registry::encode_ifx_text(experience_text(), qm::registry::IfxEncoding::Utf16LeBom);
  auto checked = qm::registry::decode_ifx_text(bytes);
  if (!checked || checked->text != experience_text()) {
    state.SkipWithError("UTF-16 decoding does not give back the text");
    return;
  }
  for (auto _ : state) {
    auto decoded = qm::registry::decode_ifx_text(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  // Throughput is counted on the encoded bytes, not on the decoded text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeUtf16)->Unit(benchmark::kMillisecond);

// Merging 10,000 parsed buttons into the registry of the previous version, where every reference
// changed (so each button is found by its structural key) and a tenth of the buttons are gone.
void MergeButtons(benchmark::State& state) {
  auto parsed = qm::registry::parse_ifx_native_buttons(experience_text());
  std::vector<qm::registry::NativeButton> found = parsed->buttons;
  qm::text::Uuid project = qm::text::Uuid::random_v4();
  auto now = qm::text::UtcTime::now();
  // With no previous registry, this first merge builds the baseline that the timed merges start
  // from.
  qm::registry::ProjectRegistry previous = qm::registry::merge_registry_buttons(
      std::nullopt, project, "/bench.ifx", parsed->source_sha256, found, now);
  std::vector<qm::registry::NativeButton> edited;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Skips indexes 3, 13, 23 and so on, which drops 1,000 of the 10,000 buttons.
    if (i % 10 == 3) continue;
    qm::registry::NativeButton button = found[i];
    // The suffix makes every reference differ from the baseline, so no kept button can be matched
    // by its reference.
    button.native_ref += "-renamed";
    edited.push_back(std::move(button));
  }
  // Every kept button must keep its identity and every removed one must become a tombstone.
  auto checked = qm::registry::merge_registry_buttons(previous, project, "/bench.ifx", parsed->source_sha256,
                                                      edited, now);
  // The merged registry must hold as many entries as the baseline, with exactly the 9,000 edited
  // buttons active.
  bool kept = checked.buttons.size() == previous.buttons.size() && checked.active_buttons() == edited.size();
  // `j` advances only for kept indexes, so baseline 4 is compared with merged 3. The check
  // therefore requires kept buttons first, in their old order, with the tombstones after them.
  for (std::size_t i = 0, j = 0; kept && i < previous.buttons.size(); ++i) {
    if (i % 10 == 3) continue;
    kept = checked.buttons[j++].uuid == previous.buttons[i].uuid;
  }
  if (!kept) {
    state.SkipWithError("merge lost button identities");
    return;
  }
  // Every iteration repeats the same second merge from identical inputs, so no state carries
  // between iterations.
  for (auto _ : state) {
    auto merged = qm::registry::merge_registry_buttons(previous, project, "/bench.ifx", parsed->source_sha256,
                                                       edited, now);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(MergeButtons)->Unit(benchmark::kMillisecond);

// A whole refresh as the watcher runs it: read, decode, parse, load the registry document, merge,
// save the next revision (fsyncs included).
void RefreshRegistry(benchmark::State& state) {
  // A random UUID in the folder name keeps concurrent runs from sharing files.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("registry-bench-" + qm::text::Uuid::random_v4().to_string());
  std::filesystem::create_directories(folder);
  {
    // The inner scope closes the stream, flushing the file before any refresh reads it.
    std::ofstream out(folder / "show.ifx", std::ios::binary);
    out << experience_text();
  }
  for (auto _ : state) {
    // `registry.doc` is never removed between iterations, so every iteration after the first
    // starts from whatever the previous one left there.
    auto refreshed =
        qm::registry::refresh_registry_from_ifx_blocking(folder / "show.ifx", folder / "registry.doc");
    if (!refreshed) state.SkipWithError(refreshed.error().message().c_str());
    benchmark::DoNotOptimize(refreshed);
  }
  // The temporary folder and everything written into it are removed after the loop.
  std::filesystem::remove_all(folder);
}
BENCHMARK(RefreshRegistry)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
