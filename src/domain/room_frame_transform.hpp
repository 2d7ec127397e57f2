#pragma once
// A position in the room frame with optional rotation (degrees as the headset runtime reads them)
// and uniform scale: the body of a scene-object transform edit and the transform of an outline node.
//
//   json::TextCursor cursor(body, json::kRequestBodyReadOptions);
//   auto t = domain::read_room_frame_transform(cursor);   // "struct RoomFrameTransform" in messages
//   json::Writer w(out); w.begin_object(); domain::write_transform_field(w, t); w.end_object();

#include <optional>
#include <string_view>

#include <type_traits>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace qm::domain {

struct RoomFrameTransform {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  std::optional<double> yaw;
  std::optional<double> pitch;
  std::optional<double> roll;
  std::optional<double> scale;

  bool operator==(const RoomFrameTransform&) const = default;
};

// The record's description, so it reads and writes like any other record of the service.
const json::Record<RoomFrameTransform>& json_description(std::type_identity<RoomFrameTransform>);

// Object form (other keys skipped, a repeated key refused, null read as absent) or the array of
// the seven values in declared order. Every number form is read as floating point.
json::Result<RoomFrameTransform> read_room_frame_transform(json::Cursor& cursor);
json::Result<RoomFrameTransform> parse_room_frame_transform(std::string_view text,
                                                            json::ReadOptions options = json::kRequestBodyReadOptions);

// Writes the member "transform" of an object being written: null when absent, else x, y, z and
// then yaw, pitch, roll, scale each only when present. A number that is not finite is written null.
void write_transform_field(json::Writer& writer, const std::optional<RoomFrameTransform>& transform);

}  // namespace qm::domain
