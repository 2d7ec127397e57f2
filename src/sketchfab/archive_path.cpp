#include "sketchfab/archive_path.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sketchfab/token.hpp"
#include "text/percent_decoding.hpp"
#include "text/unicode.hpp"

namespace qm::sketchfab {

namespace {

constexpr int kMaxPercentPasses = 4;

Unexpected<ModelCheckError> refuse(std::string message) {
  return Unexpected(ModelCheckError{std::move(message)});
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_unsafe_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return true;
  if (component.back() == ' ' || component.back() == '.') return true;
  if (component.find(':') != std::string_view::npos) return true;
  for (const char32_t c : text::code_points(component)) {
    if (is_control(c)) return true;
  }
  return is_windows_device_name(component);
}

// One percent-decoding pass; every "%" must start an escape.
Expected<std::string, ModelCheckError> decode_percent_pass(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || text::hex_digit_value(text[i + 1]) < 0 ||
        text::hex_digit_value(text[i + 2]) < 0) {
      return refuse("archive path has malformed percent encoding");
    }
    i += 2;
  }
  return text::percent_decode(text);
}

// `path` lies inside the folder `folder`.
bool is_inside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

bool is_windows_device_name(std::string_view component) {
  if (component.starts_with('.')) return false;
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

Expected<std::string, ModelCheckError> normalize_archive_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return refuse("archive contains unsafe path");
  }
  std::string decoded(path);
  for (int pass = 0; pass < kMaxPercentPasses && decoded.find('%') != std::string::npos; ++pass) {
    auto next = decode_percent_pass(decoded);
    if (!next) return Unexpected(std::move(next).error());
    if (auto fault = utf8_decoding_error(*next)) return refuse(std::move(*fault));
    decoded = std::move(next).value();
  }
  if (auto fault = utf8_decoding_error(decoded)) return refuse(std::move(*fault));
  if (decoded.find_first_of(std::string_view("%\0\\", 3)) != std::string::npos) {
    return refuse("archive path remains unsafe after percent decoding");
  }
  if (decoded.ends_with('/')) decoded.pop_back();
  if (decoded.empty() || decoded.starts_with('/')) return refuse("archive contains unsafe path");

  std::string normalized;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = decoded.find('/', start);
    const std::string_view component = std::string_view(decoded).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (is_unsafe_component(component)) return refuse("archive contains unsafe or aliased path");
    const std::string folded = text::to_lower_full(text::to_nfc(component));
    if (folded.size() > kMaxPathComponentBytes) return refuse("archive contains unsafe or aliased path");
    if (!normalized.empty()) normalized.push_back('/');
    normalized += folded;
    if (normalized.size() > kMaxPathBytes) return refuse("archive contains unsafe or aliased path");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return normalized;
}

Expected<std::string, ModelCheckError> resolve_model_reference(std::string_view uri,
                                                               std::string_view model_path) {
  auto model = normalize_archive_path(model_path);
  if (!model) return Unexpected(std::move(model).error());
  const std::size_t slash = model->rfind('/');
  std::string reference = slash == std::string::npos ? std::string() : model->substr(0, slash) + "/";
  reference.append(uri);
  return normalize_archive_path(reference);
}

bool ArchivePathSet::ComponentOrder::operator()(std::string_view a, std::string_view b) const {
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

ModelCheck ArchivePathSet::add(std::string normalized, bool directory) {
  const auto [stored, inserted] = seen_.insert(std::move(normalized));
  if (!inserted) return refuse("archive contains duplicate or aliased path");
  const std::string_view path = *stored;
  // A file that would be one of this path's folders. While no two paths so far clash, only the
  // nearest file before it in component order can be: any file between that one and this path
  // would lie inside it.
  const auto file_after = ordered_files_.lower_bound(path);
  if (file_after != ordered_files_.begin() && is_inside(path, *std::prev(file_after))) {
    return refuse("archive contains duplicate or aliased path");
  }
  // A path that would make this file a folder follows it directly.
  if (!directory) {
    const auto next = ordered_.upper_bound(path);
    if (next != ordered_.end() && is_inside(*next, path))
      return refuse("archive contains duplicate or aliased path");
  }
  ordered_.insert(path);
  if (!directory) {
    ordered_files_.insert(path);
    files_.insert(std::string(path));
  }
  return {};
}

}  // namespace qm::sketchfab
