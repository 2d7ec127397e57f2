#include "json/reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "json/byte_runs.hpp"

namespace qm::json {

// ---- describing values and typed reads -------------------------------------------------------

namespace {

std::string float_text(double d) {
  // Plain decimal, never an exponent, with a point so it reads as a float: 1.0, 0.00000015.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out.append(".0");
  return out;
}

std::string number_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Uint:
      return std::to_string(v.as_uint());
    default:
      return float_text(v.as_double());
  }
}

// The found text as error lines quote it: one line whatever it holds, so backslash, quote, tab,
// CR and LF get backslash escapes and other control characters (C0, DEL, C1) a code-point escape.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned control = 0x100;  // none
    switch (c) {
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      default:
        if (c < 0x20 || c == 0x7F) {
          control = c;
        } else if (c == 0xC2 && i + 1 < text.size()) {
          const auto next = static_cast<unsigned char>(text[i + 1]);
          if (next >= 0x80 && next <= 0x9F) control = next;  // U+0080 to U+009F
        }
    }
    if (control == 0x100) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char buf[12];
    const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", control);
    out.append(buf, static_cast<std::size_t>(n));
    if (control >= 0x80) ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int:
    case Value::Kind::Uint:
      return "integer `" + number_text(value) + "`";
    case Value::Kind::Double:
      return "floating point `" + number_text(value) + "`";
    case Value::Kind::String:
      return "string " + quoted(value.as_string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

Value Number::to_value() const {
  switch (kind) {
    case Kind::Int:
      return Value(static_cast<long long>(i));
    case Kind::Uint:
      return Value(static_cast<unsigned long long>(u));
    case Kind::Double:
      return Value(d);
  }
  return Value();
}

bool Cursor::fail(std::string message) {
  if (error_) return false;
  Error e;
  e.message = std::move(message);
  position(e.line, e.column);
  if (options_.track_path) e.path = render_path();
  error_ = std::move(e);
  return false;
}

bool Cursor::fail_invalid_type(std::string_view expected) {
  Token token;
  if (!peek(token)) return false;
  if (token == Token::Array || token == Token::Object) {
    step_over_first_byte();
    return fail(std::string("invalid type: ") + (token == Token::Array ? "sequence" : "map") + ", expected " +
                std::string(expected));
  }
  Value found;
  if (!read_value(found)) return false;
  return fail_invalid_type(found, expected);
}

bool Cursor::fail_at_next(std::string message) {
  Token token;
  if (!peek(token)) return false;
  step_over_first_byte();
  return fail(std::move(message));
}

bool Cursor::fail_invalid_type(const Value& found, std::string_view expected) {
  return fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

bool Cursor::fail_invalid_value(const Value& found, std::string_view expected) {
  return fail("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

bool Cursor::expect_string(std::string& out, std::string_view expected) {
  Token token;
  if (!peek(token)) return false;
  if (token != Token::String) return fail_invalid_type(expected);
  return read_string(out);
}

bool Cursor::expect_bool(bool& out) {
  Token token;
  if (!peek(token)) return false;
  if (token != Token::Bool) return fail_invalid_type("a boolean");
  return read_bool(out);
}

namespace {

// Reads an integer within [min, max] given as signed or unsigned bounds.
template <class Out>
bool expect_integer(Cursor& c, Out& out, std::string_view expected) {
  Token token;
  if (!c.peek(token)) return false;
  if (token != Token::Number) return c.fail_invalid_type(expected);
  Number n;
  if (!c.read_number(n)) return false;
  if (n.kind == Number::Kind::Double) return c.fail_invalid_type(n.to_value(), expected);
  if (n.kind == Number::Kind::Int) {
    if constexpr (std::is_signed_v<Out>) {
      if (n.i >= static_cast<std::int64_t>(std::numeric_limits<Out>::min())) {
        out = static_cast<Out>(n.i);
        return true;
      }
    }
    return c.fail_invalid_value(n.to_value(), expected);
  }
  if (n.u > static_cast<std::uint64_t>(std::numeric_limits<Out>::max())) {
    return c.fail_invalid_value(n.to_value(), expected);
  }
  out = static_cast<Out>(n.u);
  return true;
}

}  // namespace

bool Cursor::expect_i64(std::int64_t& out) { return expect_integer(*this, out, "i64"); }
bool Cursor::expect_u64(std::uint64_t& out) { return expect_integer(*this, out, "u64"); }
bool Cursor::expect_u32(std::uint32_t& out) { return expect_integer(*this, out, "u32"); }

bool Cursor::expect_double(double& out) {
  Token token;
  if (!peek(token)) return false;
  if (token != Token::Number) return fail_invalid_type("f64");
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Int:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::Uint:
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::Double:
      out = n.d;
      break;
  }
  return true;
}

bool Cursor::enter_container() {
  if (depth_ >= options_.max_depth) return fail("recursion limit exceeded");
  ++depth_;
  return true;
}

void Cursor::push_key(std::string_view key) {
  if (options_.track_path) path_.push_back(Segment{false, 0, std::string(key)});
}

void Cursor::push_index(std::size_t index) {
  if (options_.track_path) path_.push_back(Segment{true, index, {}});
}

void Cursor::pop_path() {
  if (options_.track_path && !path_.empty()) path_.pop_back();
}

std::string Cursor::render_path() const {
  std::string out;
  for (const Segment& s : path_) {
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

// ---- text ------------------------------------------------------------------------------------

TextCursor::TextCursor(std::string_view text, ReadOptions options) : Cursor(options), text_(text) {}

void TextCursor::position(std::size_t& line, std::size_t& column) const {
  // Outside a string a newline can only have been passed as whitespace.
  std::size_t end = pos_;
  if (last_byte_in_token_ && end > 0 && text_[end - 1] == '\n') --end;
  if (end < counted_to_) {
    counted_to_ = 0;
    line_ = 1;
    line_start_ = 0;
  }
  const char* data = text_.data();
  for (const char* nl;
       (nl = static_cast<const char*>(std::memchr(data + counted_to_, '\n', end - counted_to_)));) {
    ++line_;
    counted_to_ = static_cast<std::size_t>(nl - data) + 1;
    line_start_ = counted_to_;
  }
  counted_to_ = end;
  line = line_;
  column = pos_ - line_start_;
}

[[gnu::always_inline]] inline bool TextCursor::skip_ws() {
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  // A local index: stores to the member could alias the text's bytes and stay in the loop.
  std::size_t at = pos_;
  while (at < size) {
    const unsigned char c = data[at];
    if (c > ' ') break;
    if (c == '\n') {
      ++at;
      // Indentation follows: spaces counted eight at a time (the first other byte is the lowest
      // differing one, the text being read little-endian).
      while (std::endian::native == std::endian::little && at + 8 <= size) {
        const std::uint64_t other = byte_runs::load8(data + at) ^ (byte_runs::kEveryByte * ' ');
        if (other != 0) {
          at += static_cast<std::size_t>(std::countr_zero(other) / 8);
          break;
        }
        at += 8;
      }
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++at;
    } else {
      break;
    }
  }
  pos_ = at;
  return at < size;
}

bool TextCursor::syntax(std::string message, bool consume_current) {
  // The offending byte counts as read, so the column names it (1-based on the line). Without
  // consume_current the byte before pos_ is the bad escape's letter.
  if (consume_current && pos_ < text_.size()) {
    ++pos_;
    last_byte_in_token_ = true;
  } else if (!consume_current) {
    last_byte_in_token_ = true;
  }
  return fail(std::move(message));
}

bool TextCursor::eof_error() { return fail("EOF while parsing a value"); }

[[gnu::always_inline]] inline bool TextCursor::take_colon() {
  pending_colon_ = false;
  if (!skip_ws()) return fail("EOF while parsing an object");
  if (text_[pos_] != ':') return syntax("expected `:`", true);
  ++pos_;
  return true;
}

[[gnu::always_inline]] inline bool TextCursor::peek_step(Token& token) {
  if (pending_colon_ && !take_colon()) return false;
  if (!skip_ws()) return eof_error();
  switch (text_[pos_]) {
    case 'n':
      token = Token::Null;
      return true;
    case 't':
    case 'f':
      token = Token::Bool;
      return true;
    case '"':
      token = Token::String;
      return true;
    case '[':
      token = Token::Array;
      return true;
    case '{':
      token = Token::Object;
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      token = Token::Number;
      return true;
    default:
      return syntax("expected value", true);
  }
}

bool TextCursor::peek(Token& token) { return peek_step(token); }

bool TextCursor::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return eof_error();
    if (text_[pos_] != expected) return syntax("expected ident", true);
    ++pos_;
  }
  return true;
}

bool TextCursor::read_null() {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Null) return fail_invalid_type("unit");
  return parse_literal("null");
}

bool TextCursor::read_bool(bool& out) {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Bool) return fail_invalid_type("a boolean");
  out = text_[pos_] == 't';
  return parse_literal(out ? "true" : "false");
}

bool TextCursor::read_number(Number& out) {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Number) return fail_invalid_type("a number");
  return parse_number(out);
}

bool TextCursor::parse_number(Number& out) {
  const char* data = text_.data();
  const std::size_t size = text_.size();
  const std::size_t start = pos_;
  const bool negative = data[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= size) return eof_error();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!is_digit(data[pos_])) return syntax("invalid number", true);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (data[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(data[pos_])) return syntax("invalid number", true);
  } else {
    std::size_t at = pos_;
    for (; at < size && is_digit(data[at]); ++at) {
      const auto digit = static_cast<std::uint64_t>(data[at] - '0');
      overflow |= __builtin_mul_overflow(magnitude, 10u, &magnitude);
      overflow |= __builtin_add_overflow(magnitude, digit, &magnitude);
    }
    pos_ = at;
  }
  bool is_float = false;
  int exponent_sign = 1;
  long long exponent_value = 0;
  // All digits as one integer while they fit, for the exact quick conversion below.
  std::size_t digit_count = pos_ - start - (negative ? 1 : 0);
  std::uint64_t all_digits = magnitude;
  long long fraction_digits = 0;
  if (pos_ < size && data[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size) return eof_error();
    if (!is_digit(data[pos_])) return syntax("invalid number", true);
    std::size_t at = pos_;
    for (; at < size && is_digit(data[at]); ++at) {
      if (++digit_count <= 19) all_digits = all_digits * 10 + static_cast<std::uint64_t>(data[at] - '0');
    }
    fraction_digits = static_cast<long long>(at - pos_);
    pos_ = at;
  }
  if (pos_ < size && (data[pos_] == 'e' || data[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (data[pos_] == '+' || data[pos_] == '-')) {
      if (data[pos_] == '-') exponent_sign = -1;
      ++pos_;
    }
    if (pos_ >= size) return eof_error();
    if (!is_digit(data[pos_])) return syntax("invalid number", true);
    std::size_t at = pos_;
    for (; at < size && is_digit(data[at]); ++at) {
      // Capped far above any exponent that matters, far below overflow.
      if (exponent_value < 100000000000000000LL) exponent_value = exponent_value * 10 + (data[at] - '0');
    }
    pos_ = at;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = Number::Kind::Uint;
      out.u = magnitude;
      return true;
    }
    if (magnitude == 0) {
      // Integers are 0 and up or -1 and down: "-0" is the float negative zero, written back "-0.0",
      // which is the form a stored checksum covers. An integer field refuses it as it refuses 0.0.
      out.kind = Number::Kind::Double;
      out.d = -0.0;
      return true;
    }
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Number::Kind::Int;
      out.i = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
  }
  // Fractions, exponents and integers beyond 64 bits are doubles, rounded to nearest.
  out.kind = Number::Kind::Double;
  if (is_float && digit_count <= 19 && all_digits <= (std::uint64_t{1} << 53)) {
    // Digits and power of ten both exact in a double: one multiply or divide rounds correctly.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const long long scale = exponent_sign * exponent_value - fraction_digits;
    if (scale >= -22 && scale <= 22) {
      const auto digits = static_cast<double>(all_digits);
      const double d = scale < 0 ? digits / kPowers[-scale] : digits * kPowers[scale];
      out.d = negative ? -d : d;
      return true;
    }
  }
  auto r = std::from_chars(data + start, data + pos_, out.d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large fails; too small rounds to zero. Which one it is follows from the decimal
    // exponent of the first significant digit, which a long run of zeros can move either way.
    const std::size_t digits_start = start + (negative ? 1 : 0);
    long long integer_digits = 0;
    long long first_significant = 0;
    bool found = false;
    bool in_fraction = false;
    long long fraction_index = 0;
    for (std::size_t k = digits_start; k < pos_ && !found; ++k) {
      const char c = data[k];
      if (c == '.') {
        in_fraction = true;
      } else if (c == 'e' || c == 'E') {
        break;
      } else if (!in_fraction) {
        if (c != '0') {
          found = true;
          for (std::size_t m = k; m < pos_ && is_digit(data[m]); ++m) ++integer_digits;
          first_significant = integer_digits - 1;
        }
      } else {
        ++fraction_index;
        if (c != '0') {
          found = true;
          first_significant = -fraction_index;
        }
      }
    }
    if (found && first_significant + exponent_sign * exponent_value > 0) return fail("number out of range");
    out.d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return fail("invalid number");
  }
  return true;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes that end a plain run inside a string: the quote, an escape, control bytes, non-ASCII.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return t;
}();

// Whether any of the eight bytes at p ends a plain run (as kStringStops).
bool has_string_stop(const unsigned char* p) {
  const std::uint64_t word = byte_runs::load8(p);
  return byte_runs::has_string_special(word) || (word & byte_runs::kHighBits) != 0;
}

// Length of a well-formed UTF-8 sequence at s (no overlongs, no surrogates, at most U+10FFFF);
// 0 when ill-formed, -1 when the text ends inside it.
int utf8_sequence(const unsigned char* s, std::size_t avail) {
  const unsigned char c = s[0];
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (static_cast<std::size_t>(k) >= avail) return -1;
    const unsigned char b = s[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

}  // namespace

bool TextCursor::parse_string(std::string& out) {
  out.clear();
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  ++pos_;  // opening quote
  std::size_t run = pos_;
  for (;;) {
    // Plain ASCII runs are copied at once; found eight bytes at a time while they last.
    std::size_t at = pos_;
    while (at + 8 <= size && !has_string_stop(data + at)) at += 8;
    while (at < size && !kStringStops[data[at]]) ++at;
    pos_ = at;
    if (pos_ >= size) return fail("EOF while parsing a string");
    const unsigned char c = data[pos_];
    if (c == '"') {
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      return true;
    }
    if (c >= 0x80) {
      const int len = utf8_sequence(data + pos_, size - pos_);
      if (len < 0) {
        pos_ = size;
        return fail("EOF while parsing a string");
      }
      if (len == 0) return syntax("invalid unicode code point", true);
      pos_ += static_cast<std::size_t>(len);
      continue;
    }
    if (c < 0x20) {
      return syntax("control character (\\u0000-\\u001F) found while parsing a string", true);
    }
    // Backslash escape.
    out.append(text_.data() + run, pos_ - run);
    ++pos_;
    if (pos_ >= size) return fail("EOF while parsing a string");
    const char e = static_cast<char>(data[pos_]);
    ++pos_;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto read_hex4 = [&](std::uint32_t& cp) {
          cp = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= size) return fail("EOF while parsing a string");
            const int h = hex_value(static_cast<char>(data[pos_]));
            if (h < 0) return syntax("invalid escape", true);
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= size || (data[pos_] == '\\' && pos_ + 1 >= size)) {
            return fail("EOF while parsing a string");
          }
          if (data[pos_] != '\\' || data[pos_ + 1] != 'u') {
            return fail("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return syntax("invalid escape", false);
    }
    run = pos_;
  }
}

bool TextCursor::read_string(std::string& out) {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::String) return fail_invalid_type("a string");
  return parse_string(out);
}

bool TextCursor::begin_array() {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Array) return fail_invalid_type("a sequence");
  if (depth_ >= options_.max_depth) return syntax("recursion limit exceeded", true);
  ++depth_;
  ++pos_;
  open_.push_back(Open{false, false});
  return true;
}

bool TextCursor::begin_object() {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Object) return fail_invalid_type("a map");
  if (depth_ >= options_.max_depth) return syntax("recursion limit exceeded", true);
  ++depth_;
  ++pos_;
  open_.push_back(Open{true, false});
  return true;
}

[[gnu::always_inline]] inline bool TextCursor::close_container(bool& more) {
  ++pos_;
  open_.pop_back();
  leave_container();
  more = false;
  return true;
}

[[gnu::always_inline]] inline bool TextCursor::next_element_step(bool& more) {
  if (!skip_ws()) return fail("EOF while parsing a list");
  const char c = text_[pos_];
  if (c == ']') return close_container(more);
  if (open_.back().has_items) {
    if (c != ',') return syntax("expected `,` or `]`", true);
    ++pos_;
    if (!skip_ws()) return eof_error();
    if (text_[pos_] == ']') return syntax("trailing comma", true);
  }
  open_.back().has_items = true;
  more = true;
  return true;
}

bool TextCursor::next_element(bool& more) { return next_element_step(more); }

[[gnu::always_inline]] inline bool TextCursor::next_key_step(bool& more, std::string& key) {
  if (pending_colon_) {
    // The caller passed over a member's value without reading it: read it now.
    if (!skip_value()) return false;
  }
  if (!skip_ws()) return fail("EOF while parsing an object");
  const char c = text_[pos_];
  if (c == '}') return close_container(more);
  if (open_.back().has_items) {
    if (c != ',') return syntax("expected `,` or `}`", true);
    ++pos_;
    if (!skip_ws()) return eof_error();
    if (text_[pos_] == '}') return syntax("trailing comma", true);
  }
  if (text_[pos_] != '"') return syntax("key must be a string", true);
  if (!parse_string(key)) return false;
  open_.back().has_items = true;
  pending_colon_ = true;
  more = true;
  return true;
}

bool TextCursor::next_key(bool& more, std::string& key) { return next_key_step(more, key); }

bool TextCursor::skip_value() {
  // Iterative: nesting costs no stack.
  const std::size_t base = open_.size();
  std::string scratch;
  Number number;
  for (;;) {
    Token t;
    if (!peek(t)) return false;
    bool more = false;
    switch (t) {
      case Token::Null:
        if (!parse_literal("null")) return false;
        break;
      case Token::Bool:
        if (!parse_literal(text_[pos_] == 't' ? "true" : "false")) return false;
        break;
      case Token::Number:
        if (!parse_number(number)) return false;
        break;
      case Token::String:
        if (!parse_string(scratch)) return false;
        break;
      case Token::Array:
        if (!begin_array() || !next_element(more)) return false;
        break;
      case Token::Object:
        if (!begin_object() || !next_key(more, scratch)) return false;
        break;
    }
    // After a complete value (or an empty container), move on in the enclosing containers.
    while (!more) {
      if (open_.size() == base) return true;
      if (open_.back().object) {
        if (!next_key(more, scratch)) return false;
      } else {
        if (!next_element(more)) return false;
      }
    }
  }
}

bool TextCursor::read_value(Value& out) {
  // Iterative: a frame per open container instead of a C++ call. Finished values wait on one
  // shared stack until their container closes, which then takes them at its exact size: no
  // regrowth per container, and a container's parts lie together in memory.
  struct Frame {
    bool object;
    std::size_t first;  // its first entry on `items` or `members`
  };
  std::vector<Frame> stack;
  Array items;
  std::vector<Object::Member> members;
  // Builds a finished value where it belongs: the innermost open container, or `out`.
  auto place = [&](auto&& value) {
    if (stack.empty()) {
      out = Value(std::forward<decltype(value)>(value));
    } else if (stack.back().object) {
      members.back().second = Value(std::forward<decltype(value)>(value));
    } else {
      items.emplace_back(std::forward<decltype(value)>(value));
    }
  };
  Number number;
  for (;;) {
    Token t = Token::Null;
    if (!peek_step(t)) return false;
    bool more = false;
    switch (t) {
      case Token::Null:
        if (!parse_literal("null")) return false;
        place(nullptr);
        break;
      case Token::Bool: {
        const bool b = text_[pos_] == 't';
        if (!parse_literal(b ? "true" : "false")) return false;
        place(b);
        break;
      }
      case Token::Number:
        if (!parse_number(number)) return false;
        switch (number.kind) {
          case Number::Kind::Int:
            place(static_cast<long long>(number.i));
            break;
          case Number::Kind::Uint:
            place(static_cast<unsigned long long>(number.u));
            break;
          case Number::Kind::Double:
            place(number.d);
            break;
        }
        break;
      case Token::String: {
        std::string text;
        if (!parse_string(text)) return false;
        place(std::move(text));
        break;
      }
      case Token::Array:
        if (!begin_array() || !next_element_step(more)) return false;
        if (!more) {
          place(Array{});
          break;
        }
        stack.push_back(Frame{false, items.size()});
        continue;
      case Token::Object:
        if (!begin_object()) return false;
        stack.push_back(Frame{true, members.size()});
        // The key is read into its member's place; the value follows into the same member.
        if (!next_key_step(more, members.emplace_back().first)) return false;
        if (!more) {
          members.pop_back();
          stack.pop_back();
          place(Object{});
          break;
        }
        continue;
    }
    // Move on in the open containers; close those that end here.
    for (;;) {
      if (stack.empty()) return true;
      Frame& f = stack.back();
      if (f.object) {
        if (!next_key_step(more, members.emplace_back().first)) return false;
        if (more) break;
        members.pop_back();
        const auto first = members.begin() + static_cast<std::ptrdiff_t>(f.first);
        std::vector<Object::Member> own(std::make_move_iterator(first),
                                        std::make_move_iterator(members.end()));
        members.erase(first, members.end());
        stack.pop_back();
        place(Object::from_members(std::move(own)));
      } else {
        if (!next_element_step(more)) return false;
        if (more) break;
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(f.first);
        Array own(std::make_move_iterator(first), std::make_move_iterator(items.end()));
        items.erase(first, items.end());
        stack.pop_back();
        place(std::move(own));
      }
    }
  }
}

bool TextCursor::finish() {
  if (failed()) return false;
  if (skip_ws()) return syntax("trailing characters", true);
  return true;
}

Result<Value> parse(std::string_view text, ReadOptions options) {
  TextCursor cursor(text, options);
  Value out;
  if (!cursor.read_value(out) || !cursor.finish()) return Unexpected(cursor.take_error());
  return out;
}

// ---- parsed values ---------------------------------------------------------------------------

ValueCursor::ValueCursor(const Value& root, ReadOptions options, std::size_t line, std::size_t column)
    : Cursor(options), pending_(&root), line_(line), column_(column) {}

ValueCursor::ValueCursor(const std::vector<Object::Member>& members, ReadOptions options, std::size_t line,
                         std::size_t column)
    : Cursor(options), line_(line), column_(column) {
  // Starts inside the object: the caller goes straight to next_key().
  stack_.push_back(Frame{nullptr, nullptr, &members, 0});
}

void ValueCursor::position(std::size_t& line, std::size_t& column) const {
  line = line_;
  column = column_;
}

const Value* ValueCursor::take() {
  const Value* v = pending_;
  pending_ = nullptr;
  return v;
}

bool ValueCursor::peek(Token& token) {
  if (pending_ == nullptr) return fail("expected value");
  switch (pending_->kind()) {
    case Value::Kind::Null:
      token = Token::Null;
      break;
    case Value::Kind::Bool:
      token = Token::Bool;
      break;
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Double:
      token = Token::Number;
      break;
    case Value::Kind::String:
      token = Token::String;
      break;
    case Value::Kind::Array:
      token = Token::Array;
      break;
    case Value::Kind::Object:
      token = Token::Object;
      break;
  }
  return true;
}

bool ValueCursor::read_null() {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Null) return fail_invalid_type("unit");
  take();
  return true;
}

bool ValueCursor::read_bool(bool& out) {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Bool) return fail_invalid_type("a boolean");
  out = take()->as_bool();
  return true;
}

bool ValueCursor::read_number(Number& out) {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Number) return fail_invalid_type("a number");
  const Value* v = take();
  switch (v->kind()) {
    case Value::Kind::Int:
      out.kind = Number::Kind::Int;
      out.i = v->as_int();
      break;
    case Value::Kind::Uint:
      out.kind = Number::Kind::Uint;
      out.u = v->as_uint();
      break;
    default:
      out.kind = Number::Kind::Double;
      out.d = v->as_double();
      break;
  }
  return true;
}

bool ValueCursor::read_string(std::string& out) {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::String) return fail_invalid_type("a string");
  out = take()->as_string();
  return true;
}

bool ValueCursor::begin_array() {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Array) return fail_invalid_type("a sequence");
  if (!enter_container()) return false;
  stack_.push_back(Frame{take(), nullptr, nullptr, 0});
  return true;
}

bool ValueCursor::next_element(bool& more) {
  Frame& f = stack_.back();
  const Array& items = f.array->as_array();
  if (f.next < items.size()) {
    pending_ = &items[f.next++];
    more = true;
    return true;
  }
  stack_.pop_back();
  leave_container();
  more = false;
  return true;
}

bool ValueCursor::begin_object() {
  Token t;
  if (!peek(t)) return false;
  if (t != Token::Object) return fail_invalid_type("a map");
  if (!enter_container()) return false;
  stack_.push_back(Frame{nullptr, &take()->as_object(), nullptr, 0});
  return true;
}

bool ValueCursor::next_key(bool& more, std::string& key) {
  Frame& f = stack_.back();
  const Object::Member* member = nullptr;
  if (f.object != nullptr && f.next < f.object->size()) {
    member = &*(f.object->begin() + static_cast<std::ptrdiff_t>(f.next++));
  } else if (f.members != nullptr && f.next < f.members->size()) {
    member = &(*f.members)[f.next++];
  }
  if (member == nullptr) {
    const bool opened_here = f.members == nullptr;
    stack_.pop_back();
    if (opened_here) leave_container();
    more = false;
    return true;
  }
  key = member->first;
  pending_ = &member->second;
  more = true;
  return true;
}

bool ValueCursor::read_value(Value& out) {
  if (pending_ == nullptr) return fail("expected value");
  out = *take();
  return true;
}

bool ValueCursor::skip_value() {
  if (pending_ == nullptr) return fail("expected value");
  take();
  return true;
}

}  // namespace qm::json
