#include "domain/button_mapping.hpp"

#include <utility>

#include "domain/uuid_time_fields.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::domain {

const json::Enumeration<EffectKind>& effect_kind_enumeration() {
  static const json::Enumeration<EffectKind> enumeration{{
      {"visibility", EffectKind::Visibility},
      {"transform", EffectKind::Transform},
      {"scale", EffectKind::Scale},
      {"appearance", EffectKind::Appearance},
      {"animation", EffectKind::Animation},
      {"physics", EffectKind::Physics},
      {"audio", EffectKind::Audio},
      {"custom", EffectKind::Custom},
  }};
  return enumeration;
}

const json::Enumeration<MappingTarget>& mapping_target_enumeration() {
  static const json::Enumeration<MappingTarget> enumeration{{
      {"Master", MappingTarget::Master},
      {"All", MappingTarget::All},
  }};
  return enumeration;
}

const json::Enumeration<EffectHttpMethod>& effect_http_method_enumeration() {
  static const json::Enumeration<EffectHttpMethod> enumeration{{
      {"POST", EffectHttpMethod::Post},
      {"PUT", EffectHttpMethod::Put},
      {"PATCH", EffectHttpMethod::Patch},
  }};
  return enumeration;
}

std::string_view effect_kind_text(EffectKind kind) { return effect_kind_enumeration().text(kind); }

std::string_view effect_kind_display_name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Visibility:
      return "Visibility";
    case EffectKind::Transform:
      return "Transform";
    case EffectKind::Scale:
      return "Scale";
    case EffectKind::Appearance:
      return "Appearance";
    case EffectKind::Animation:
      return "Animation";
    case EffectKind::Physics:
      return "Physics";
    case EffectKind::Audio:
      return "Audio";
    case EffectKind::Custom:
      return "Custom";
  }
  return {};
}

std::string_view mapping_target_text(MappingTarget target) {
  return mapping_target_enumeration().text(target);
}

std::string_view effect_http_method_text(EffectHttpMethod method) {
  return effect_http_method_enumeration().text(method);
}

const json::Record<EffectState>& json_description(std::type_identity<EffectState>) {
  static const json::Record<EffectState> record{
      "EffectState",
      {
          json::field("apiUrl", &EffectState::api_url),
          json::field("method", &EffectState::method, EffectHttpMethod::Post),
          json::field("headers", &EffectState::headers, std::map<std::string, std::string>{}),
          json::field("body", &EffectState::body).write_null_when_none(),
          json::field("properties", &EffectState::properties, json::Value()),
      }};
  return record;
}

const json::Record<BinaryEffectStates>& json_description(std::type_identity<BinaryEffectStates>) {
  static const json::Record<BinaryEffectStates> record{"BinaryEffectStates",
                                                       {
                                                           json::field("off", &BinaryEffectStates::off),
                                                           json::field("on", &BinaryEffectStates::on),
                                                       }};
  return record;
}

const json::Record<TransitionSpec>& json_description(std::type_identity<TransitionSpec>) {
  static const json::Record<TransitionSpec> record{
      "TransitionSpec",
      {
          json::field("durationMs", &TransitionSpec::duration_ms),
          json::field("delayMs", &TransitionSpec::delay_ms),
          json::field("easing", &TransitionSpec::easing),
      }};
  return record;
}

const json::Record<BinaryTransitions>& json_description(std::type_identity<BinaryTransitions>) {
  static const json::Record<BinaryTransitions> record{"BinaryTransitions",
                                                      {
                                                          json::field("off", &BinaryTransitions::off),
                                                          json::field("on", &BinaryTransitions::on),
                                                      }};
  return record;
}

const json::Record<ButtonMapping>& json_description(std::type_identity<ButtonMapping>) {
  static const json::Record<ButtonMapping> record{
      "ButtonMapping",
      {
          json::custom_field("mappingUuid", &ButtonMapping::mapping_uuid, read_uuid, write_uuid),
          json::field("name", &ButtonMapping::name, std::string()),
          json::custom_field("buttonUuid", &ButtonMapping::button_uuid, read_uuid, write_uuid),
          json::field("targetObjectId", &ButtonMapping::target_object_id),
          json::field("effectKind", &ButtonMapping::effect_kind),
          json::field("enabled", &ButtonMapping::enabled),
          json::field("target", &ButtonMapping::target),
          json::field("states", &ButtonMapping::states),
          json::field("transitions", &ButtonMapping::transitions),
          json::field("priority", &ButtonMapping::priority),
          json::field("conflictGroup", &ButtonMapping::conflict_group).write_null_when_none(),
          json::custom_field("createdAtUtc", &ButtonMapping::created_at_utc, read_time, write_time)
              .write_null_when_none(),
          json::custom_field("updatedAtUtc", &ButtonMapping::updated_at_utc, read_time, write_time),
      }};
  return record;
}

const json::Record<MappingSet>& json_description(std::type_identity<MappingSet>) {
  static const json::Record<MappingSet> record{"MappingSet",
                                               {
                                                   json::field("draft", &MappingSet::draft),
                                                   json::field("published", &MappingSet::published),
                                               }};
  return record;
}

json::Result<std::vector<ButtonMapping>> read_mapping_list_request_body(std::string_view body) {
  return json::from_text<std::vector<ButtonMapping>>(body, json::kRequestBodyReadOptions);
}

}  // namespace qm::domain
