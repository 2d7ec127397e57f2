#pragma once
// The provider token: taken afresh at each use from the environment, else from the stored
// credential the operator put in the data folder's credential files (read only, never written).
// Nothing keeps it between requests, and every buffer that held it is zeroed on release.
//
//   TokenSources sources{platform::process_environment, stored_reader};
//   ProviderResult<SecretText> token = resolve_sketchfab_token(sources);

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "expected/expected.hpp"
#include "platform/environment.hpp"
#include "sketchfab/provider_url.hpp"

namespace qm::sketchfab {

inline constexpr std::string_view kTokenVariable = "SKETCHFAB_API_TOKEN";
inline constexpr std::string_view kTokenCredentialTarget = "HalvexMR/Sketchfab";
inline constexpr std::string_view kTokenNotConfigured = "Sketchfab credential is not configured";

// Overwrites the bytes of `text` (its whole buffer) with zeros; the length stays.
void wipe(std::string& text);

// Text whose bytes are zeroed when it is released. Moves hand over the buffer without copying it.
class SecretText {
 public:
  SecretText() : text_(std::make_unique<std::string>()) {}
  // Takes the bytes of `text` and zeroes what they leave behind there.
  static SecretText take(std::string& text);
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }

 private:
  std::unique_ptr<std::string> text_;
};

// The stored credential's blob, none when there is none, or why it could not be read (which
// counts as none: the operator's store may be missing or locked, and a search must still work
// with the environment's token).
using StoredCredentialRead = Expected<std::optional<std::string>, std::string>;
using StoredCredentialReader = std::function<StoredCredentialRead()>;

struct TokenSources {
  platform::EnvLookup env;
  StoredCredentialReader stored;
};

enum class TokenSource { Environment, CredentialStore, None };

std::string_view token_source_name(TokenSource source);

// The variable when set, valid UTF-8 and not blank (kept whole, surrounding spaces included); else
// the stored blob when present and not blank (kept whole); else "Sketchfab credential is not
// configured". A stored blob that is not UTF-8 fails with the decoder's message.
ProviderResult<SecretText> resolve_sketchfab_token(const TokenSources& sources);

// The stored blob as text: none when absent or unreadable, the decoder's message when not UTF-8.
ProviderResult<std::optional<SecretText>> read_sketchfab_token_from_credential_store(
    const StoredCredentialReader& reader);

// The bytes as text when they are UTF-8, else "".
std::string_view bytes_as_str_or_empty(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index
// I" for the first fault, none for valid UTF-8.
std::optional<std::string> utf8_decoding_error(std::string_view bytes);

// What the authorisation status reports: the source resolution would take the token from, so that
// "configured" never shows for a token every request would refuse.
struct SketchfabAuthStatus {
  bool configured = false;
  TokenSource source = TokenSource::None;

  // {"configured":true,"source":"environment"}
  std::string to_json() const;
};

SketchfabAuthStatus sketchfab_auth_status(const TokenSources& sources);

}  // namespace qm::sketchfab
