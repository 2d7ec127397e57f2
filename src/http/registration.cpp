#include "http/registration.hpp"

#include <vector>

#include "domain/uuid_time_fields.hpp"
#include "events/change_feed.hpp"
#include "http/admin_credentials.hpp"
#include "http/api_error.hpp"
#include "input/button_mode_state.hpp"
#include "net/json_body.hpp"
#include "registry/store.hpp"
#include "text/unicode.hpp"
#include "workspace/identity.hpp"
#include "workspace/manager.hpp"

namespace qm::http {
namespace {

net::Response fail(unsigned status, std::string message) {
  return ApiError{status, std::move(message)}.into_response();
}

net::Response registered(const text::Uuid& project_uuid, const text::Uuid& button_uuid,
                         std::string_view reference) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("projectUuid");
  writer.string(project_uuid.to_string());
  writer.key("buttonUuid");
  writer.string(button_uuid.to_string());
  writer.key("reporterInstanceRef");
  writer.string(reference);
  writer.end_object();
  return net::Response::json(200, std::move(out));
}

bool same_mode(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The next active button from `from` on whose displayName is the request's, byte for byte, and
// whose mode is the resolved one in any letter case.
const registry::RegistryButton* find_registry_button_by_display_name_and_mode(
    const std::vector<const registry::RegistryButton*>& active, std::size_t& from,
    std::string_view display_name, std::string_view mode) {
  while (from < active.size()) {
    const registry::RegistryButton* button = active[from++];
    if (button->display_name == display_name && same_mode(button->mode, mode)) return button;
  }
  return nullptr;
}

// The button found by reference, else the one active button matching by display name and mode;
// none when several match, as a guess between them could bind the reporter to another's button.
const registry::RegistryButton* find_unique_registry_button(
    const registry::RegistryButton* by_reference, const std::vector<const registry::RegistryButton*>& active,
    std::string_view mode, std::string_view display_name) {
  if (by_reference) return by_reference;
  std::size_t from = 0;
  const registry::RegistryButton* first =
      find_registry_button_by_display_name_and_mode(active, from, display_name, mode);
  if (first == nullptr) return nullptr;
  if (find_registry_button_by_display_name_and_mode(active, from, display_name, mode)) return nullptr;
  return first;
}

// The registry after the registration: the active one (or a new one begun by this registration),
// with the reporter's button revived and updated, or appended.
registry::ProjectRegistry upsert_reporter_registration(
    std::optional<registry::ProjectRegistry> active, const workspace::ProjectIdentity& identity,
    const text::Uuid& project_uuid, const text::Uuid& button_uuid, const std::string& reference,
    const std::string& display_name, const std::string& mode, text::UtcTime now) {
  registry::ProjectRegistry next;
  if (active && active->project_uuid == project_uuid) {
    next = std::move(*active);
  } else {
    next.project_uuid = project_uuid;
    next.source_ifx = identity.project_name.value_or(identity.project_id);
  }
  for (registry::RegistryButton& button : next.buttons) {
    if (button.uuid != button_uuid) continue;
    button.native_ref = reference;
    button.name = reference;
    button.display_name = display_name;
    button.mode = mode;
    button.tombstoned = false;
    button.tombstoned_at_utc.reset();
    button.last_seen_utc = now;
    return next;
  }
  registry::RegistryButton added;
  added.uuid = button_uuid;
  added.native_ref = reference;
  added.name = reference;
  added.display_name = display_name;
  added.mode = mode;
  added.ordinal = next.buttons.size();
  added.structural_key = identity.project_id + "|" + reference;
  added.first_seen_utc = now;
  added.last_seen_utc = now;
  next.buttons.push_back(std::move(added));
  return next;
}

}  // namespace

const json::Record<RegistrationRequest>& json_description(std::type_identity<RegistrationRequest>) {
  static const json::Record<RegistrationRequest> record{
      "RegistrationRequest",
      {
          json::custom_field("projectUuid", &RegistrationRequest::project_uuid, domain::read_uuid,
                             domain::write_uuid),
          json::field("projectId", &RegistrationRequest::project_id),
          json::field("projectName", &RegistrationRequest::project_name),
          json::field("reporterInstanceRef", &RegistrationRequest::reporter_instance_ref),
          json::field("displayName", &RegistrationRequest::display_name, std::string()),
          json::field("mode", &RegistrationRequest::mode, std::string()),
      }};
  return record;
}

text::Uuid registration_project_uuid(std::string_view project_id) {
  return text::Uuid::name_based_v5(text::kUrlNamespace, project_id);
}

boost::asio::awaitable<net::Response> post_v1_register(app_state::AppState& state,
                                                       const std::optional<net::PeerAddress>& peer,
                                                       const RegistrationRequest& request) {
  if (!is_loopback_peer(peer)) co_return fail(403, std::string(kLoopbackAccessRequired));
  const std::optional<std::string_view> name =
      request.project_name ? std::optional<std::string_view>(*request.project_name) : std::nullopt;
  workspace::ProjectIdentityResult parsed =
      workspace::parse_project_identity(request.project_id.value_or(""), name);
  if (!parsed) {
    co_return fail(400, std::string(parsed.error() == workspace::ProjectIdentityError::Missing
                                        ? workspace::project_identity_missing_message
                                        : workspace::project_identity_invalid_message));
  }
  const workspace::ProjectIdentity identity = std::move(parsed).value();

  // Held to the answer: no switch can move the registry or the folder under this registration.
  auto lease = co_await workspace::enter_workspace(state.workspace_slots(), identity);
  if (!lease) co_return fail(500, "workspace persistence failed: " + lease.error().display());

  const text::Uuid project_uuid = registration_project_uuid(identity.project_id);
  const std::string reference(text::trim_white_space(request.reporter_instance_ref.value_or("")));
  if (reference.empty()) co_return fail(400, "reporterInstanceRef is required");
  std::string mode = "momentary";
  if (!text::is_blank(request.mode)) {
    std::optional<std::string> parsed_mode = input::parse_button_mode(request.mode);
    if (!parsed_mode) co_return fail(400, "mode must be 'momentary' or 'toggle'");
    mode = std::move(*parsed_mode);
  }

  // From the snapshot to the publish, so that no other writer's save comes in between.
  auto writing = co_await state.registry->lock_writers();
  std::optional<registry::ProjectRegistry> active = state.registry->snapshot();
  if (active) {
    if (active->project_uuid != project_uuid ||
        (request.project_uuid && *request.project_uuid != active->project_uuid))
      co_return fail(409, "project UUID does not match the active registry");
    std::vector<const registry::RegistryButton*> active_buttons;
    for (const registry::RegistryButton& button : active->buttons) {
      if (!button.tombstoned) active_buttons.push_back(&button);
    }
    const registry::RegistryButton* by_reference = nullptr;
    for (const registry::RegistryButton* button : active_buttons) {
      if (button->native_ref == reference || button->name == reference) {
        by_reference = button;
        break;
      }
    }
    if (const registry::RegistryButton* found =
            find_unique_registry_button(by_reference, active_buttons, mode, request.display_name)) {
      co_return registered(active->project_uuid, found->uuid, found->native_ref);
    }
  }

  const text::Uuid button_uuid = text::Uuid::name_based_v5(project_uuid, reference);
  const text::UtcTime now = text::UtcTime::now();
  const std::string display_name = text::is_blank(request.display_name)
                                       ? reference
                                       : std::string(text::trim_white_space(request.display_name));
  registry::ProjectRegistry next = upsert_reporter_registration(
      std::move(active), identity, project_uuid, button_uuid, reference, display_name, mode, now);

  // Saved first and installed only once saved: a failed save leaves memory, file and feed as they
  // were, so a retry cannot find a button that was never stored.
  auto saved =
      co_await registry::store_registry_document(writing, *state.blocking, lease->paths().registry, next);
  if (!saved) co_return fail(500, saved.error().message());
  state.registry->replace(writing, std::move(next));
  {
    auto resetting = co_await state.button_modes->lock.lock();
    state.button_modes->value.reset();
  }
  events::publish_change(
      state.changes, "registry_changed",
      json::Object{{"buttonUuid", button_uuid.to_string()}, {"projectUuid", project_uuid.to_string()}});
  co_return registered(project_uuid, button_uuid, reference);
}

net::Router build_registration_router(app_state::AppState state) {
  net::Router router;
  router.post("/v1/register",
              [state = std::move(state)](net::Request& req) mutable -> boost::asio::awaitable<net::Response> {
                net::Extracted<RegistrationRequest> request = net::extract_json<RegistrationRequest>(req);
                if (!request) co_return std::move(request).rejection();
                co_return co_await post_v1_register(state, req.peer, *request);
              });
  return router;
}

}  // namespace qm::http
