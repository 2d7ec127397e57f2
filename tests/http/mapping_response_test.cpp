#include "http/mapping_response.hpp"

#include <gtest/gtest.h>

#include "support/parsed_values.hpp"

namespace qm::http {
namespace {

using qm::test::time;
using qm::test::uuid;

domain::ButtonMapping door_mapping() {
  domain::ButtonMapping m;
  m.mapping_uuid = uuid("00000000-0000-4000-8000-000000000001");
  m.button_uuid = uuid("00000000-0000-4000-8000-000000000002");
  m.target_object_id = "door";
  m.effect_kind = domain::EffectKind::Custom;
  m.target = domain::MappingTarget::All;
  m.states.on.method = domain::EffectHttpMethod::Patch;
  m.transitions.off = {1, 2, "ease"};
  m.transitions.on = {3, 4, "linear"};
  m.priority = -5;
  m.updated_at_utc = time("2026-03-01T08:00:00Z");
  return m;
}

TEST(MappingListResponseTest, EmptyListIsAnEmptyArray) {
  const net::Response answer = mapping_list_response(std::vector<domain::ButtonMapping>{});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(*answer.headers.find("content-type"), "application/json");
  EXPECT_EQ(answer.body, "[]");
}

TEST(MappingListResponseTest, ListIsWrittenInDeclaredOrder) {
  const net::Response answer = mapping_list_response(std::vector<domain::ButtonMapping>{door_mapping()});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            R"([{"mappingUuid":"00000000-0000-4000-8000-000000000001","name":"",)"
            R"("buttonUuid":"00000000-0000-4000-8000-000000000002","targetObjectId":"door",)"
            R"("effectKind":"custom","enabled":false,"target":"All",)"
            R"("states":{"off":{"apiUrl":"","method":"POST","headers":{},"body":null,"properties":null},)"
            R"("on":{"apiUrl":"","method":"PATCH","headers":{},"body":null,"properties":null}},)"
            R"("transitions":{"off":{"durationMs":1,"delayMs":2,"easing":"ease"},)"
            R"("on":{"durationMs":3,"delayMs":4,"easing":"linear"}},)"
            R"("priority":-5,"conflictGroup":null,"createdAtUtc":null,"updatedAtUtc":"2026-03-01T08:00:00Z"}])");
}

TEST(MappingListResponseTest, ErrorIsAnsweredAloneWithItsStatus) {
  const net::Response answer = mapping_list_response(Unexpected(ApiError{403, "loopback access required"}));
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, R"({"error":"loopback access required"})");
}

}  // namespace
}  // namespace qm::http
