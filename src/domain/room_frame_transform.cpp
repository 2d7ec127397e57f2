#include "domain/room_frame_transform.hpp"

#include <cmath>

#include "json/record.hpp"

namespace qm::domain {

const json::Record<RoomFrameTransform>& json_description(std::type_identity<RoomFrameTransform>) {
  static const json::Record<RoomFrameTransform> record{"RoomFrameTransform",
                                                       {
                                                           json::field("x", &RoomFrameTransform::x),
                                                           json::field("y", &RoomFrameTransform::y),
                                                           json::field("z", &RoomFrameTransform::z),
                                                           json::field("yaw", &RoomFrameTransform::yaw),
                                                           json::field("pitch", &RoomFrameTransform::pitch),
                                                           json::field("roll", &RoomFrameTransform::roll),
                                                           json::field("scale", &RoomFrameTransform::scale),
                                                       }};
  return record;
}

json::Result<RoomFrameTransform> read_room_frame_transform(json::Cursor& cursor) {
  RoomFrameTransform transform;
  if (!json_description(std::type_identity<RoomFrameTransform>{}).read(cursor, transform)) {
    return Unexpected(cursor.take_error());
  }
  return transform;
}

json::Result<RoomFrameTransform> parse_room_frame_transform(std::string_view text, json::ReadOptions options) {
  json::TextCursor cursor(text, options);
  auto transform = read_room_frame_transform(cursor);
  if (transform && !cursor.finish()) return Unexpected(cursor.take_error());
  return transform;
}

void write_transform_field(json::Writer& writer, const std::optional<RoomFrameTransform>& transform) {
  writer.key("transform");
  if (!transform) {
    writer.null();
    return;
  }
  const auto number = [&](double value) {
    if (std::isfinite(value)) {
      writer.number(value);
    } else {
      writer.null();
    }
  };
  const auto optional_member = [&](std::string_view key, const std::optional<double>& value) {
    if (!value) return;
    writer.key(key);
    number(*value);
  };
  writer.begin_object();
  writer.key("x");
  number(transform->x);
  writer.key("y");
  number(transform->y);
  writer.key("z");
  number(transform->z);
  optional_member("yaw", transform->yaw);
  optional_member("pitch", transform->pitch);
  optional_member("roll", transform->roll);
  optional_member("scale", transform->scale);
  writer.end_object();
}

}  // namespace qm::domain
