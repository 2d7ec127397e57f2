#include "text/http_url.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "text/percent_decoding.hpp"
#include "text/unicode.hpp"

namespace qm::text {

namespace {

// The reason a text is refused, in the words the callers pass on.
using Refusal = qm::Unexpected<std::string>;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alphanumeric(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The Standard's percent-encode sets, narrowest first; each contains the ones before it.
enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything outside ASCII
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return needs_encoding(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (needs_encoding(byte, set)) {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

std::string not_a_url_reason(const std::string& reason) { return "not a URL: " + reason; }
Refusal not_a_url(const std::string& reason) { return Refusal{not_a_url_reason(reason)}; }

// An IPv4 number: decimal, octal after "0", hexadecimal after "0x"; none for a bad one.
// Values beyond 32 bits saturate, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFULL) value = 0x100000000ULL;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : -1;
  };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++group;
    compress = group;
  }
  while (at(pointer) != -1) {
    if (group == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++group;
      compress = group;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(pointer) != -1 && hex_digit_value(static_cast<char>(at(pointer))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (group > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_part;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (at(pointer) == -1 || !is_ascii_digit(static_cast<char>(at(pointer)))) {
          return std::nullopt;
        }
        while (at(pointer) != -1 && is_ascii_digit(static_cast<char>(at(pointer)))) {
          const unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_part) {
            ipv4_part = number;
          } else if (*ipv4_part == 0) {
            return std::nullopt;
          } else {
            ipv4_part = *ipv4_part * 10 + number;
          }
          if (*ipv4_part > 255) return std::nullopt;
          ++pointer;
        }
        address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *ipv4_part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[group] = static_cast<std::uint16_t>(value);
    ++group;
  }
  if (compress) {
    std::size_t swaps = group - *compress;
    group = 7;
    while (group != 0 && swaps > 0) {
      std::swap(address[group], address[*compress + swaps - 1]);
      --group;
      --swaps;
    }
  } else if (group != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero groups is written as "::".
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length && j - i > 1) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  char buffer[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(address[i]));
    out += buffer;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

const icu::IDNA& uts46() {
  // The Standard's flags: CheckBidi, CheckJoiners, nontransitional, no STD3 rules. ICU has no
  // switch for CheckHyphens or VerifyDnsLength; their error bits are ignored below instead.
  static const std::unique_ptr<icu::IDNA> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status));
    if (U_FAILURE(status) || !idna) throw std::runtime_error("IDNA data is unavailable");
    return idna;
  }();
  return *instance;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string ascii;
  icu::StringByteSink<std::string> sink(&ascii);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  uts46().nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())), sink,
                           info, status);
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnoredIdnaErrors) != 0 || ascii.empty()) {
    return std::nullopt;
  }
  return ascii;
}

bool is_forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case ' ':
      return true;
    default:
      return c <= 0x1F || c == 0x7F;
  }
}

// Fills the host of `url`, or gives the reason the host is refused.
std::optional<std::string> parse_host(std::string_view input, HttpUrl& url) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return not_a_url_reason("unclosed IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return not_a_url_reason("invalid IPv6 address");
    url.host_kind = UrlHostKind::Ipv6;
    url.ipv6 = *address;
    url.host = serialize_ipv6(*address);
    return std::nullopt;
  }
  const std::string domain = percent_decode(input);
  const auto ascii = domain_to_ascii(domain);
  if (!ascii) return not_a_url_reason("host is not a valid domain name");
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return not_a_url_reason("host contains a forbidden character");
    }
  }
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return not_a_url_reason("invalid IPv4 address");
    url.host_kind = UrlHostKind::Ipv4;
    url.ipv4 = *address;
    url.host = serialize_ipv4(*address);
    return std::nullopt;
  }
  url.host_kind = UrlHostKind::Domain;
  url.host = *ascii;
  return std::nullopt;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || equals_ascii_case_insensitive(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ascii_case_insensitive(segment, ".%2e") ||
         equals_ascii_case_insensitive(segment, "%2e.") || equals_ascii_case_insensitive(segment, "%2e%2e");
}

// Path of a special URL: "/" and "\" both separate segments; dot segments are resolved.
std::string parse_path(std::string_view raw) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < raw.size() && raw[end] != '/' && raw[end] != '\\') ++end;
    const bool last = end == raw.size();
    std::string segment;
    append_encoded(segment, raw.substr(start, end - start), EncodeSet::Path);
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const std::string& segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

}  // namespace

std::string HttpUrl::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (port) out += ':' + std::to_string(*port);
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

qm::Expected<HttpUrl, std::string> parse_http_url(std::string_view text) {
  // ICU's UTF-8 walkers index with 32-bit integers.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return not_a_url("text is too long");
  }
  std::string input = to_well_formed_utf8(text);
  // Leading and trailing C0 controls and spaces go first, then every tab and newline.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t first = 0;
  std::size_t end = input.size();
  while (first < end && is_c0_or_space(input[first])) ++first;
  while (end > first && is_c0_or_space(input[end - 1])) --end;
  if (first == end) return not_a_url("empty text");
  std::string cleaned;
  cleaned.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned += input[i];
  }
  const std::string_view rest_of_input = cleaned;

  // Scheme: an ASCII letter, then letters, digits, "+", "-" or "." up to ":".
  if (!is_ascii_alpha(rest_of_input.front())) return not_a_url("no scheme");
  std::size_t colon = 1;
  while (colon < rest_of_input.size() &&
         (is_ascii_alphanumeric(rest_of_input[colon]) || rest_of_input[colon] == '+' ||
          rest_of_input[colon] == '-' || rest_of_input[colon] == '.')) {
    ++colon;
  }
  if (colon == rest_of_input.size() || rest_of_input[colon] != ':') return not_a_url("no scheme");
  HttpUrl url;
  for (const char c : rest_of_input.substr(0, colon)) url.scheme += ascii_lower(c);
  if (url.scheme != "http" && url.scheme != "https") {
    return Refusal{"scheme \"" + url.scheme + "\" is not http or https"};
  }

  // Any run of "/" and "\" after the scheme introduces the authority.
  std::size_t position = colon + 1;
  while (position < rest_of_input.size() &&
         (rest_of_input[position] == '/' || rest_of_input[position] == '\\')) {
    ++position;
  }
  std::size_t authority_end = position;
  while (authority_end < rest_of_input.size() && rest_of_input[authority_end] != '/' &&
         rest_of_input[authority_end] != '\\' && rest_of_input[authority_end] != '?' &&
         rest_of_input[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = rest_of_input.substr(position, authority_end - position);

  // Credentials end at the last "@"; earlier ones belong to them (encoded as %40).
  if (const std::size_t at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at_sign);
    const std::size_t password_colon = credentials.find(':');
    append_encoded(url.username, credentials.substr(0, password_colon), EncodeSet::Userinfo);
    if (password_colon != std::string_view::npos) {
      append_encoded(url.password, credentials.substr(password_colon + 1), EncodeSet::Userinfo);
    }
    authority.remove_prefix(at_sign + 1);
    if (authority.empty()) return not_a_url("credentials without a host");
  }

  // The port starts at the first ":" outside square brackets.
  std::size_t port_colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return not_a_url("no host");
  if (auto refused = parse_host(host_text, url)) return Refusal{std::move(*refused)};

  if (port_colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (const char c : port_text) {
      if (!is_ascii_digit(c)) return not_a_url("port is not a number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return not_a_url("port is out of range");
    }
    const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
    if (!port_text.empty() && port != default_port) url.port = static_cast<std::uint16_t>(port);
  }

  std::string_view tail = rest_of_input.substr(authority_end);
  const std::size_t fragment_start = tail.find('#');
  if (fragment_start != std::string_view::npos) {
    url.fragment.emplace();
    append_encoded(*url.fragment, tail.substr(fragment_start + 1), EncodeSet::Fragment);
    tail = tail.substr(0, fragment_start);
  }
  const std::size_t query_start = tail.find('?');
  if (query_start != std::string_view::npos) {
    url.query.emplace();
    append_encoded(*url.query, tail.substr(query_start + 1), EncodeSet::SpecialQuery);
    tail = tail.substr(0, query_start);
  }
  // The path begins after its first separator; an absent path is "/".
  if (!tail.empty()) tail.remove_prefix(1);
  url.path = parse_path(tail);
  return url;
}

namespace {

bool is_slash(char c) { return c == '/' || c == '\\'; }

// The text after a scheme ("https:") whose scheme is an ASCII letter followed by letters, digits,
// "+", "-" or "."; none when the text has no scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_ascii_alphanumeric(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return std::nullopt;
  std::string scheme;
  for (const char c : text.substr(0, colon)) scheme += ascii_lower(c);
  return std::make_pair(std::move(scheme), text.substr(colon + 1));
}

}  // namespace

qm::Expected<HttpUrl, std::string> resolve_http_url(const HttpUrl& base, std::string_view reference) {
  std::string input = to_well_formed_utf8(reference);
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t first = 0;
  std::size_t end = input.size();
  while (first < end && is_c0_or_space(input[first])) ++first;
  while (end > first && is_c0_or_space(input[end - 1])) --end;
  std::string cleaned;
  for (std::size_t i = first; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned += input[i];
  }
  std::string_view rest = cleaned;

  if (auto scheme = split_scheme(rest)) {
    // Another scheme, or the same one followed by an authority, is an absolute URL; the base's own
    // scheme without "//" ("https:x", "https:/x") is relative to the base.
    if (scheme->first != base.scheme) return parse_http_url(rest);
    rest = scheme->second;
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) return parse_http_url(cleaned);
  }
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    return parse_http_url(base.scheme + ":" + std::string(rest));
  }

  HttpUrl authority_only = base;
  authority_only.path.clear();
  authority_only.query.reset();
  authority_only.fragment.reset();
  const std::string origin = authority_only.href();
  std::string query = base.query ? "?" + *base.query : std::string();

  if (rest.empty()) return parse_http_url(origin + base.path + query);
  if (is_slash(rest.front())) return parse_http_url(origin + std::string(rest));
  if (rest.front() == '?') return parse_http_url(origin + base.path + std::string(rest));
  if (rest.front() == '#') return parse_http_url(origin + base.path + query + std::string(rest));
  // A path relative to the base's directory: its last segment goes.
  const std::string directory = base.path.substr(0, base.path.rfind('/') + 1);
  return parse_http_url(origin + directory + std::string(rest));
}

}  // namespace qm::text
