#pragma once
// The provider's models as the service shows them: the requests that fetch them, the readers of
// the provider's JSON (with a built-in licence table for answers without a licence address), and
// the JSON the admin endpoints answer with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "sketchfab/provider_url.hpp"
#include "sketchfab/transport.hpp"

namespace qm::sketchfab {

struct SketchfabLicense {
  std::string uid;
  std::string label;
  std::string url;
  bool requires_attribution = true;
};

struct SketchfabAuthor {
  std::string uid;
  std::string display_name;
  std::string profile_url;  // "" when the provider gave none
};

struct SketchfabModelSummary {
  std::string uid;
  std::string name;
  std::string viewer_url;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> preview_image_url;  // the same as thumbnail_url
  bool downloadable = false;
  std::optional<std::uint64_t> face_count;
  std::optional<std::uint64_t> vertex_count;
  SketchfabLicense license;
  SketchfabAuthor author;
  std::string attribution;  // "<name> by <author> — <licence label>"

  // Compact, every key present in declared order, null for absent values.
  std::string to_json() const;
};

struct SketchfabSearchPage {
  std::vector<SketchfabModelSummary> results;  // in the provider's order
  std::optional<std::string> next_cursor;

  std::string to_json() const;
};

struct SketchfabSearchQuery {
  std::string q;
  std::optional<bool> downloadable;
  std::optional<bool> animated;
  std::optional<bool> staffpicked;
  std::optional<std::uint64_t> min_face_count;
  std::optional<std::uint64_t> max_face_count;
  std::optional<std::string> license;
  std::optional<std::string> sort_by;
  std::optional<std::string> cursor;
};

// "models/<uid><suffix>" under the API base ("" for the metadata, "/download" for the download
// information). A uid shorter than 4 characters or holding anything but ASCII letters, digits, "_"
// and "-" is "invalid model identity".
ProviderResult<ProviderRequest> build_sketchfab_model_request(std::string_view uid, SecretText token,
                                                              std::string_view suffix);

// "search" under the API base with type=models, the trimmed q, then each given parameter.
ProviderResult<ProviderRequest> build_sketchfab_search_request(const SketchfabSearchQuery& query,
                                                               SecretText token);

ProviderResult<SketchfabModelSummary> parse_sketchfab_model(const json::Value& model);

// A whole page or the first failure; never a partial page.
ProviderResult<SketchfabSearchPage> parse_sketchfab_search_response(std::string_view body);

// The glTF archive's address, else the GLB's, else the source archive's (not yet checked).
ProviderResult<std::string> select_download_archive_url(std::string_view body);

// False only for the public-domain dedication.
bool license_requires_attribution(std::string_view uid, std::string_view label);

// The decoded `cursor` parameter of an absolute URL, else the trimmed text, else none.
std::optional<std::string> extract_cursor_from_next_url(std::string_view text);

// application/x-www-form-urlencoded: a space becomes "+", every byte other than ASCII letters,
// digits and "*", "-", ".", "_" is percent-encoded.
std::string form_urlencode(std::string_view text);

}  // namespace qm::sketchfab
