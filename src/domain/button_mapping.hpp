#pragma once
// Button mappings: the author's bindings from an experience button to an effect on a scene object.
// A MappingSet holds the draft list the author edits and the published list dispatch reads.
//
//   auto set = json::from_text<domain::MappingSet>(text, json::kDocumentReadOptions);
//   auto list = domain::read_mapping_list_request_body(body);
//   if (!list) return bad_request(list.error().display_with_path());  // "[1].states.on.method: unknown
//   variant ..." std::string compact = json::to_compact(*set);   // declared key order, none written as null
//
// Every reader follows the same rules: object or array form, keys matched exactly, undeclared keys
// skipped, a declared key given twice refused, defaults only for an absent key (null is a value).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "text/rfc3339.hpp"
#include "text/uuid.hpp"

namespace qm::domain {

enum class EffectKind { Visibility, Transform, Scale, Appearance, Animation, Physics, Audio, Custom };
// The headset selection of a mapping.
enum class MappingTarget { Master, All };
enum class EffectHttpMethod { Post, Put, Patch };

// JSON texts ("visibility", "Master", "POST") and the display name of an effect kind
// ("Visibility"), which the trigger-graph migration turns into its action name.
std::string_view effect_kind_text(EffectKind kind);
std::string_view effect_kind_display_name(EffectKind kind);
// The display text of a target equals its JSON text.
std::string_view mapping_target_text(MappingTarget target);
std::string_view effect_http_method_text(EffectHttpMethod method);

// The request an effect state describes, with free parameters of the effect.
struct EffectState {
  std::string api_url;  // any text here; the http(s) rule belongs to mapping validation
  EffectHttpMethod method = EffectHttpMethod::Post;
  // Names compared byte for byte, held and written in ascending byte order, so the same state
  // always gives the same JSON text (the document checksum relies on it).
  std::map<std::string, std::string> headers;
  std::optional<json::Value> body;
  json::Value properties;  // null when none was given

  bool operator==(const EffectState&) const = default;
};

struct BinaryEffectStates {
  EffectState off;
  EffectState on;

  bool operator==(const BinaryEffectStates&) const = default;
};

struct TransitionSpec {
  std::uint64_t duration_ms = 0;
  std::uint64_t delay_ms = 0;
  std::string easing;  // which names are accepted is mapping validation's

  bool operator==(const TransitionSpec&) const = default;
};

struct BinaryTransitions {
  TransitionSpec off;
  TransitionSpec on;

  bool operator==(const BinaryTransitions&) const = default;
};

struct ButtonMapping {
  text::Uuid mapping_uuid;  // the trigger-graph migration derives its node identifiers from it
  std::string name;
  text::Uuid button_uuid;        // a registry button; not looked up here
  std::string target_object_id;  // a scene object; not looked up here
  EffectKind effect_kind = EffectKind::Visibility;
  bool enabled = false;
  MappingTarget target = MappingTarget::Master;
  BinaryEffectStates states;
  BinaryTransitions transitions;
  std::int64_t priority = 0;
  std::optional<std::string> conflict_group;  // an empty text is a group, not none
  std::optional<text::UtcTime> created_at_utc;
  text::UtcTime updated_at_utc;

  bool operator==(const ButtonMapping&) const = default;
};

// The empty set (two empty lists) stands for a mappings document that does not exist.
struct MappingSet {
  std::vector<ButtonMapping> draft;
  std::vector<ButtonMapping> published;

  bool operator==(const MappingSet&) const = default;
};

// Reads the draft-save request body: a JSON array of mappings, 127 levels deep at most. A failure
// carries the path of the failing value; show it with display_with_path().
json::Result<std::vector<ButtonMapping>> read_mapping_list_request_body(std::string_view body);

const json::Record<EffectState>& json_description(std::type_identity<EffectState>);
const json::Record<BinaryEffectStates>& json_description(std::type_identity<BinaryEffectStates>);
const json::Record<TransitionSpec>& json_description(std::type_identity<TransitionSpec>);
const json::Record<BinaryTransitions>& json_description(std::type_identity<BinaryTransitions>);
const json::Record<ButtonMapping>& json_description(std::type_identity<ButtonMapping>);
const json::Record<MappingSet>& json_description(std::type_identity<MappingSet>);

const json::Enumeration<EffectKind>& effect_kind_enumeration();
const json::Enumeration<MappingTarget>& mapping_target_enumeration();
const json::Enumeration<EffectHttpMethod>& effect_http_method_enumeration();

}  // namespace qm::domain

namespace qm::json {

template <>
struct Codec<domain::EffectKind> {
  static bool read(Cursor& c, domain::EffectKind& out) {
    return domain::effect_kind_enumeration().read(c, out);
  }
  static void write(Writer& w, domain::EffectKind v) { domain::effect_kind_enumeration().write(w, v); }
};
template <>
struct Codec<domain::MappingTarget> {
  static bool read(Cursor& c, domain::MappingTarget& out) {
    return domain::mapping_target_enumeration().read(c, out);
  }
  static void write(Writer& w, domain::MappingTarget v) { domain::mapping_target_enumeration().write(w, v); }
};
template <>
struct Codec<domain::EffectHttpMethod> {
  static bool read(Cursor& c, domain::EffectHttpMethod& out) {
    return domain::effect_http_method_enumeration().read(c, out);
  }
  static void write(Writer& w, domain::EffectHttpMethod v) {
    domain::effect_http_method_enumeration().write(w, v);
  }
};

}  // namespace qm::json
