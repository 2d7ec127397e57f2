#include "sketchfab/token.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace qm::sketchfab {

void wipe(std::string& text) {
  // The capacity, not the size: a shortened text keeps older bytes past its end.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
}

SecretText SecretText::take(std::string& text) {
  SecretText secret;
  secret.text_ = std::make_unique<std::string>(text);
  wipe(text);
  text.clear();
  return secret;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    if (text_) wipe(*text_);
    text_ = std::move(other.text_);
  }
  return *this;
}

SecretText::~SecretText() {
  if (text_) wipe(*text_);
}

std::string_view token_source_name(TokenSource source) {
  switch (source) {
    case TokenSource::Environment:
      return "environment";
    case TokenSource::CredentialStore:
      return "credential-store";
    case TokenSource::None:
      return "none";
  }
  return "none";
}

std::optional<std::string> utf8_decoding_error(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const auto invalid = [&](std::size_t length) {
      return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(i);
    };
    const auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    if (first >= 0xE0 && first <= 0xEF) width = 3;
    if (first >= 0xF0 && first <= 0xF4) width = 4;
    if (width == 0) return invalid(1);
    if (i + 1 >= bytes.size()) return incomplete();
    const unsigned char second = at(i + 1);
    bool second_ok = continuation(second);
    if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
    if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
    if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
    if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
    if (!second_ok) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= bytes.size()) return incomplete();
      if (!continuation(at(i + k))) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

std::string_view bytes_as_str_or_empty(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? bytes : std::string_view();
}

ProviderResult<std::optional<SecretText>> read_sketchfab_token_from_credential_store(
    const StoredCredentialReader& reader) {
  if (!reader) return std::optional<SecretText>();
  StoredCredentialRead read = reader();
  if (!read || !read->has_value()) return std::optional<SecretText>();
  std::string& blob = **read;
  if (auto fault = utf8_decoding_error(blob)) {
    wipe(blob);
    return Unexpected(ProviderError{std::move(*fault)});
  }
  return std::optional<SecretText>(SecretText::take(blob));
}

namespace {

// The variable's value when it can be the token (set, UTF-8, not blank).
std::optional<SecretText> usable_variable(const platform::EnvLookup& env) {
  if (!env) return std::nullopt;
  std::optional<std::string> value = env(std::string(kTokenVariable));
  if (!value) return std::nullopt;
  SecretText secret = SecretText::take(*value);
  if (!text::is_valid_utf8(secret.view()) || text::is_blank(secret.view())) return std::nullopt;
  return secret;
}

}  // namespace

ProviderResult<SecretText> resolve_sketchfab_token(const TokenSources& sources) {
  if (auto variable = usable_variable(sources.env)) return std::move(*variable);
  auto stored = read_sketchfab_token_from_credential_store(sources.stored);
  if (!stored) return Unexpected(std::move(stored).error());
  if (stored->has_value() && !text::is_blank((*stored)->view())) return std::move(**stored);
  return Unexpected(ProviderError{std::string(kTokenNotConfigured)});
}

SketchfabAuthStatus sketchfab_auth_status(const TokenSources& sources) {
  if (usable_variable(sources.env)) return {true, TokenSource::Environment};
  auto stored = read_sketchfab_token_from_credential_store(sources.stored);
  if (stored && stored->has_value() && !text::is_blank((*stored)->view())) {
    return {true, TokenSource::CredentialStore};
  }
  return {false, TokenSource::None};
}

std::string SketchfabAuthStatus::to_json() const {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("configured");
  writer.boolean(configured);
  writer.key("source");
  writer.string(token_source_name(source));
  writer.end_object();
  return out;
}

}  // namespace qm::sketchfab
