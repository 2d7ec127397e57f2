#include "sketchfab/models.hpp"

#include <array>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/query.hpp"
#include "text/unicode.hpp"

namespace qm::sketchfab {

namespace {

struct LicenseRow {
  std::string_view id;
  std::array<std::string_view, 2> labels;
  std::string_view url;
};

// Tried in order; used only when the provider's licence has no address of its own.
constexpr std::array<LicenseRow, 7> kLicenseTable{{
    {"cc0", {"cc0", "public domain"}, "https://creativecommons.org/publicdomain/zero/1.0/"},
    {"by", {"cc attribution", "cc by"}, "https://creativecommons.org/licenses/by/4.0/"},
    {"by-sa", {"cc attribution-sharealike", "cc by-sa"}, "https://creativecommons.org/licenses/by-sa/4.0/"},
    {"by-nd",
     {"cc attribution-noderivatives", "cc by-nd"},
     "https://creativecommons.org/licenses/by-nd/4.0/"},
    {"by-nc",
     {"cc attribution-noncommercial", "cc by-nc"},
     "https://creativecommons.org/licenses/by-nc/4.0/"},
    {"by-nc-sa",
     {"cc attribution-noncommercial-sharealike", "cc by-nc-sa"},
     "https://creativecommons.org/licenses/by-nc-sa/4.0/"},
    {"by-nc-nd",
     {"cc attribution-noncommercial-noderivatives", "cc by-nc-nd"},
     "https://creativecommons.org/licenses/by-nc-nd/4.0/"},
}};

ProviderError lacks(std::string_view member) { return {"provider response lacks " + std::string(member)}; }

const json::Value* member(const json::Value* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->find(name);
}

std::optional<std::string> read_json_string_field(const json::Value* value, std::string_view name) {
  const json::Value* found = member(value, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

ProviderResult<std::string> require_json_string_field(const json::Value* value, std::string_view name) {
  auto text = read_json_string_field(value, name);
  if (!text) return Unexpected(lacks(name));
  return std::move(*text);
}

std::string_view without_cc_prefix(std::string_view uid) {
  if (uid.starts_with("cc-")) uid.remove_prefix(3);
  return uid;
}

std::string normalized_label(std::string_view label) {
  std::string out(text::trim_white_space(label));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string_view> table_license_url(std::string_view uid, std::string_view label) {
  const std::string_view id = without_cc_prefix(uid);
  const std::string label_form = normalized_label(label);
  for (const LicenseRow& row : kLicenseTable) {
    if (id == row.id || label_form == row.labels[0] || label_form == row.labels[1]) return row.url;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> plain_count(const json::Value* value) {
  // Only a non-negative integer written without sign, fraction or exponent reads as unsigned.
  if (value == nullptr || value->kind() != json::Value::Kind::Uint) return std::nullopt;
  return value->as_uint();
}

void write_optional_text(json::Writer& writer, std::string_view key,
                         const std::optional<std::string>& value) {
  writer.key(key);
  if (value) {
    writer.string(*value);
  } else {
    writer.null();
  }
}

void write_optional_count(json::Writer& writer, std::string_view key,
                          const std::optional<std::uint64_t>& value) {
  writer.key(key);
  if (value) {
    writer.unsigned_integer(*value);
  } else {
    writer.null();
  }
}

void write_summary(json::Writer& writer, const SketchfabModelSummary& model) {
  writer.begin_object();
  writer.key("uid");
  writer.string(model.uid);
  writer.key("name");
  writer.string(model.name);
  writer.key("viewerUrl");
  writer.string(model.viewer_url);
  write_optional_text(writer, "thumbnailUrl", model.thumbnail_url);
  write_optional_text(writer, "previewImageUrl", model.preview_image_url);
  writer.key("downloadable");
  writer.boolean(model.downloadable);
  write_optional_count(writer, "faceCount", model.face_count);
  write_optional_count(writer, "vertexCount", model.vertex_count);
  writer.key("license");
  writer.begin_object();
  writer.key("uid");
  writer.string(model.license.uid);
  writer.key("label");
  writer.string(model.license.label);
  writer.key("url");
  writer.string(model.license.url);
  writer.key("requiresAttribution");
  writer.boolean(model.license.requires_attribution);
  writer.end_object();
  writer.key("author");
  writer.begin_object();
  writer.key("uid");
  writer.string(model.author.uid);
  writer.key("displayName");
  writer.string(model.author.display_name);
  writer.key("profileUrl");
  writer.string(model.author.profile_url);
  writer.end_object();
  writer.key("attribution");
  writer.string(model.attribution);
  writer.end_object();
}

bool is_model_uid(std::string_view uid) {
  if (uid.size() < 4) return false;
  for (const char c : uid) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

ProviderResult<ProviderRequest> api_request(std::string_view relative, SecretText token) {
  auto target = text::resolve_http_url(api_base_url(), relative);
  if (!target) return Unexpected(ProviderError{std::move(target).error()});
  return ProviderRequest{std::move(target).value(), api_base_url(), std::move(token)};
}

void append_query_pair(std::string& query, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  query += '&';
  query += form_urlencode(key);
  query += '=';
  query += form_urlencode(*value);
}

void append_bool_query_pair(std::string& query, std::string_view key, std::optional<bool> value) {
  if (value) append_query_pair(query, key, std::string(*value ? "true" : "false"));
}

void append_count_query_pair(std::string& query, std::string_view key, std::optional<std::uint64_t> value) {
  if (value) append_query_pair(query, key, std::to_string(*value));
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '*' || c == '-' || c == '.' || c == '_';
    if (plain) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
  return out;
}

bool license_requires_attribution(std::string_view uid, std::string_view label) {
  const std::string label_form = normalized_label(label);
  return !(without_cc_prefix(uid) == "cc0" || label_form == "cc0" || label_form == "public domain");
}

ProviderResult<ProviderRequest> build_sketchfab_model_request(std::string_view uid, SecretText token,
                                                              std::string_view suffix) {
  if (!is_model_uid(uid)) return Unexpected(ProviderError{"invalid model identity"});
  return api_request("models/" + std::string(uid) + std::string(suffix), std::move(token));
}

ProviderResult<ProviderRequest> build_sketchfab_search_request(const SketchfabSearchQuery& query,
                                                               SecretText token) {
  std::string pairs = "type=models&q=" + form_urlencode(text::trim_white_space(query.q));
  append_bool_query_pair(pairs, "downloadable", query.downloadable);
  append_bool_query_pair(pairs, "animated", query.animated);
  append_bool_query_pair(pairs, "staffpicked", query.staffpicked);
  append_count_query_pair(pairs, "min_face_count", query.min_face_count);
  append_count_query_pair(pairs, "max_face_count", query.max_face_count);
  append_query_pair(pairs, "license", query.license);
  append_query_pair(pairs, "sort_by", query.sort_by);
  append_query_pair(pairs, "cursor", query.cursor);
  return api_request("search?" + pairs, std::move(token));
}

ProviderResult<SketchfabModelSummary> parse_sketchfab_model(const json::Value& model) {
  SketchfabModelSummary summary;
  auto uid = require_json_string_field(&model, "uid");
  if (!uid) return Unexpected(uid.error());
  auto name = require_json_string_field(&model, "name");
  if (!name) return Unexpected(name.error());
  const json::Value* user = member(&model, "user");
  if (user == nullptr) return Unexpected(ProviderError{"provider model lacks author"});
  const json::Value* license = member(&model, "license");
  if (license == nullptr) return Unexpected(ProviderError{"provider model lacks license"});
  auto license_uid = require_json_string_field(license, "uid");
  if (!license_uid) return Unexpected(license_uid.error());
  auto label = require_json_string_field(license, "label");
  if (!label) return Unexpected(label.error());
  std::string license_url;
  if (auto given = read_json_string_field(license, "url")) {
    license_url = std::move(*given);
  } else if (auto from_table = table_license_url(*license_uid, *label)) {
    license_url = std::string(*from_table);
  } else {
    return Unexpected(lacks("license url"));
  }
  const bool requires_attribution = license_requires_attribution(*license_uid, *label);
  auto author_uid = require_json_string_field(user, "uid");
  if (!author_uid) return Unexpected(author_uid.error());
  auto display_name = require_json_string_field(user, "displayName");
  if (!display_name) return Unexpected(display_name.error());

  summary.uid = std::move(*uid);
  summary.name = std::move(*name);
  summary.license = {std::move(*license_uid), std::move(*label), std::move(license_url),
                     requires_attribution};
  summary.author = {std::move(*author_uid), std::move(*display_name),
                    read_json_string_field(user, "profileUrl").value_or("")};

  const json::Value* images = member(member(&model, "thumbnails"), "images");
  if (images != nullptr && images->is_array() && !images->as_array().empty()) {
    summary.thumbnail_url = read_json_string_field(&images->as_array().front(), "url");
  }
  summary.preview_image_url = summary.thumbnail_url;
  summary.viewer_url = read_json_string_field(&model, "viewerUrl")
                           .value_or("https://" + std::string(kProviderDomain) + "/3d-models/" + summary.uid);
  summary.attribution =
      summary.name + " by " + summary.author.display_name + " \u2014 " + summary.license.label;
  const json::Value* downloadable = member(&model, "isDownloadable");
  summary.downloadable = downloadable != nullptr && downloadable->is_bool() && downloadable->as_bool();
  summary.face_count = plain_count(member(&model, "faceCount"));
  summary.vertex_count = plain_count(member(&model, "vertexCount"));
  return summary;
}

std::optional<std::string> extract_cursor_from_next_url(std::string_view text) {
  if (auto url = text::parse_http_url(text); url && url->query) {
    for (net::QueryPair& pair : net::parse_query(*url->query)) {
      if (pair.key == "cursor") return std::move(pair.value);
    }
  }
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ProviderResult<SketchfabSearchPage> parse_sketchfab_search_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return Unexpected(ProviderError{"invalid provider search response"});
  const json::Value* results = member(&*parsed, "results");
  if (results == nullptr || !results->is_array()) {
    return Unexpected(ProviderError{"provider search response lacks results"});
  }
  SketchfabSearchPage page;
  for (const json::Value& element : results->as_array()) {
    auto model = parse_sketchfab_model(element);
    if (!model) return Unexpected(model.error());
    page.results.push_back(std::move(model).value());
  }
  if (auto next = read_json_string_field(&*parsed, "next"))
    page.next_cursor = extract_cursor_from_next_url(*next);
  if (!page.next_cursor) {
    if (auto next = read_json_string_field(member(&*parsed, "cursors"), "next")) {
      page.next_cursor = extract_cursor_from_next_url(*next);
    }
  }
  return page;
}

ProviderResult<std::string> select_download_archive_url(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return Unexpected(ProviderError{"invalid provider download response"});
  for (const std::string_view format : {"gltf", "glb", "source"}) {
    if (auto url = read_json_string_field(member(&*parsed, format), "url")) return std::move(*url);
  }
  return Unexpected(ProviderError{"provider model has no supported downloadable archive"});
}

std::string SketchfabModelSummary::to_json() const {
  std::string out;
  json::Writer writer(out);
  write_summary(writer, *this);
  return out;
}

std::string SketchfabSearchPage::to_json() const {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("results");
  writer.begin_array();
  for (const SketchfabModelSummary& model : results) write_summary(writer, model);
  writer.end_array();
  write_optional_text(writer, "nextCursor", next_cursor);
  writer.end_object();
  return out;
}

}  // namespace qm::sketchfab
