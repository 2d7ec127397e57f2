#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/byte_runs.hpp"

namespace qm::json {

namespace {

// Per byte: 0 when it is written as it stands, else the letter after the backslash ('u' for the
// \u00XX form). Only '"', '\\' and bytes below U+0020 are escaped.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

// Longest double in our forms: "-2.2250738585072014e-308" and "-0.0000" followed by 17 digits.
constexpr std::size_t kMaxDoubleText = 32;
constexpr std::size_t kMaxIntegerText = 24;

// Writes through a pointer into the caller's string, growing it ahead in steps, so that the many
// small pieces of a document cost no capacity check and call each; trimmed to what was written
// when it goes.
class Buffer {
 public:
  explicit Buffer(std::string& out, bool grow_ahead)
      : out_(out), start_(out.size()), grow_ahead_(grow_ahead) {
    p_ = end_ = out_.data() + start_;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

  // Room for n more bytes at the returned pointer; hand the pointer past them back with advance().
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(char* p) { p_ = p; }
  void put(std::string_view text) {
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    p_ = p + text.size();
  }

 private:
  std::string& out_;
  std::size_t start_;
  bool grow_ahead_;
  char* p_;
  char* end_;

  void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(p_ - out_.data());
    // Ahead by what this buffer has written so far: doubling for a large document, small steps
    // when a little is added to a long text.
    const std::size_t ahead = grow_ahead_ ? std::max<std::size_t>(used - start_, 256) : 0;
    out_.resize(used + std::max(n, ahead));
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
};

char* write_double(char* p, double d, ExponentSign sign) {
  if (!std::isfinite(d)) {
    // JSON has no spelling for these; nothing the reader accepts produces them.
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (d == 0.0) {
    if (std::signbit(d)) *p++ = '-';
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  if (d < 0) {
    *p++ = '-';
    d = -d;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e±XX".
  char sci[kMaxDoubleText];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  char digits[20];
  std::size_t ndigits = 0;
  const char* c = sci;
  for (; *c != 'e'; ++c) {
    if (*c != '.') digits[ndigits++] = *c;
  }
  ++c;
  const bool negative_exponent = *c == '-';
  ++c;  // to_chars always writes the exponent's sign
  int magnitude = 0;
  for (; c != sci_end; ++c) magnitude = magnitude * 10 + (*c - '0');
  const int exponent = negative_exponent ? -magnitude : magnitude;

  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      const auto zeros = static_cast<std::size_t>(-exponent - 1);
      std::memcpy(p, "0.", 2);
      p += 2;
      std::memset(p, '0', zeros);
      p += zeros;
      std::memcpy(p, digits, ndigits);
      return p + ndigits;
    }
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (ndigits <= int_digits) {
      std::memcpy(p, digits, ndigits);
      p += ndigits;
      std::memset(p, '0', int_digits - ndigits);
      p += int_digits - ndigits;
      std::memcpy(p, ".0", 2);
      return p + 2;
    }
    std::memcpy(p, digits, int_digits);
    p += int_digits;
    *p++ = '.';
    std::memcpy(p, digits + int_digits, ndigits - int_digits);
    return p + (ndigits - int_digits);
  }
  *p++ = digits[0];
  if (ndigits > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, ndigits - 1);
    p += ndigits - 1;
  }
  *p++ = 'e';
  if (negative_exponent) {
    *p++ = '-';
  } else if (sign == ExponentSign::Always) {
    *p++ = '+';
  }
  return std::to_chars(p, p + 4, magnitude).ptr;
}

void write_string(Buffer& b, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = in + s.size();
  // Room for the text as it stands; each escape asks for its own extra room.
  char* p = b.room(s.size() + 2);
  *p++ = '"';
  for (;;) {
    // Plain bytes: eight at a time while they last, then one by one (names and ids are short).
    while (end - in >= 8 && !byte_runs::has_string_special(byte_runs::load8(in))) {
      std::memcpy(p, in, 8);
      p += 8;
      in += 8;
    }
    while (in != end && kEscapes[*in] == 0) *p++ = static_cast<char>(*in++);
    if (in == end) break;
    const unsigned char c = *in++;
    b.advance(p);
    p = b.room(6 + static_cast<std::size_t>(end - in) + 1);
    *p++ = '\\';
    *p++ = kEscapes[c];
    if (kEscapes[c] == 'u') {
      const char code[] = {'0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(p, code, sizeof code);
      p += sizeof code;
    }
  }
  *p++ = '"';
  b.advance(p);
}

void write_indent(Buffer& b, std::size_t depth) {
  char* p = b.room(1 + depth * 2);
  *p++ = '\n';
  std::memset(p, ' ', depth * 2);
  b.advance(p + depth * 2);
}

// A whole value at once, as Writer's events would write it with `depth` containers open.
template <bool kPretty>
void write_tree(Buffer& b, const Value& v, std::size_t depth, ExponentSign sign) {
  switch (v.kind()) {
    case Value::Kind::Null:
      b.put("null");
      return;
    case Value::Kind::Bool:
      b.put(v.as_bool() ? std::string_view("true") : std::string_view("false"));
      return;
    case Value::Kind::Int: {
      char* p = b.room(kMaxIntegerText);
      b.advance(std::to_chars(p, p + kMaxIntegerText, v.as_int()).ptr);
      return;
    }
    case Value::Kind::Uint: {
      char* p = b.room(kMaxIntegerText);
      b.advance(std::to_chars(p, p + kMaxIntegerText, v.as_uint()).ptr);
      return;
    }
    case Value::Kind::Double:
      b.advance(write_double(b.room(kMaxDoubleText), v.as_double(), sign));
      return;
    case Value::Kind::String:
      write_string(b, v.as_string());
      return;
    case Value::Kind::Array: {
      const Array& items = v.as_array();
      b.put("[");
      bool first = true;
      for (const Value& item : items) {
        if (!first) b.put(",");
        first = false;
        if constexpr (kPretty) write_indent(b, depth + 1);
        write_tree<kPretty>(b, item, depth + 1, sign);
      }
      if (kPretty && !items.empty()) write_indent(b, depth);
      b.put("]");
      return;
    }
    case Value::Kind::Object: {
      const Object& members = v.as_object();
      b.put("{");
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) b.put(",");
        first = false;
        if constexpr (kPretty) write_indent(b, depth + 1);
        write_string(b, key);
        b.put(kPretty ? std::string_view(": ") : std::string_view(":"));
        write_tree<kPretty>(b, item, depth + 1, sign);
      }
      if (kPretty && !members.empty()) write_indent(b, depth);
      b.put("}");
      return;
    }
  }
}

void write_tree(std::string& out, const Value& v, Style style, std::size_t depth, ExponentSign sign) {
  Buffer b(out, true);
  if (style == Style::Pretty) {
    write_tree<true>(b, v, depth, sign);
  } else {
    write_tree<false>(b, v, depth, sign);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  Buffer b(out, false);
  write_string(b, s);
}

void append_double(std::string& out, double d, ExponentSign sign) {
  char buf[kMaxDoubleText];
  out.append(buf, write_double(buf, d, sign));
}

Writer::Writer(std::string& out, Style style, ExponentSign exponent_sign)
    : out_(out), style_(style), exponent_sign_(exponent_sign) {}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(counts_.size());
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::integer(std::int64_t i) {
  before_value();
  char buf[kMaxIntegerText];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[kMaxIntegerText];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::number(double d) {
  before_value();
  append_double(out_, d, exponent_sign_);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::end_object() {
  const std::size_t count = counts_.back();
  counts_.pop_back();
  if (style_ == Style::Pretty && count > 0) newline_indent(counts_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::end_array() {
  const std::size_t count = counts_.back();
  counts_.pop_back();
  if (style_ == Style::Pretty && count > 0) newline_indent(counts_.size());
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  before_value();
  write_tree(out_, v, style_, counts_.size(), exponent_sign_);
}

std::string write_compact(const Value& v, ExponentSign sign) {
  std::string out;
  write_tree(out, v, Style::Compact, 0, sign);
  return out;
}

std::string write_pretty(const Value& v, ExponentSign sign) {
  std::string out;
  write_tree(out, v, Style::Pretty, 0, sign);
  return out;
}

std::string float_text(float value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, written.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace qm::json
