#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qm::json {

namespace {

// Bytes that need an escape: '"', '\\' and everything below U+0020.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double d, ExponentSign sign) {
  if (!std::isfinite(d)) {
    // JSON has no spelling for these; nothing the reader accepts produces them.
    out.append("null");
    return;
  }
  if (d == 0.0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  char digits[32];
  std::size_t ndigits = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[ndigits++] = sci[i];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  if (negative) out.push_back('-');
  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, ndigits);
    } else {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      if (ndigits <= int_digits) {
        out.append(digits, ndigits);
        out.append(int_digits - ndigits, '0');
        out.append(".0");
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, ndigits - int_digits);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (ndigits > 1) {
    out.push_back('.');
    out.append(digits + 1, ndigits - 1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (sign == ExponentSign::Always) {
    out.push_back('+');
  }
  char ebuf[8];
  auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent < 0 ? -exponent : exponent);
  out.append(ebuf, er.ptr);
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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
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
  switch (v.kind()) {
    case Value::Kind::Null:
      null();
      break;
    case Value::Kind::Bool:
      boolean(v.as_bool());
      break;
    case Value::Kind::Int:
      integer(v.as_int());
      break;
    case Value::Kind::Uint:
      unsigned_integer(v.as_uint());
      break;
    case Value::Kind::Double:
      number(v.as_double());
      break;
    case Value::Kind::String:
      string(v.as_string());
      break;
    case Value::Kind::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

std::string write_compact(const Value& v, ExponentSign sign) {
  std::string out;
  out.reserve(128);
  Writer w(out, Style::Compact, sign);
  w.value(v);
  return out;
}

std::string write_pretty(const Value& v, ExponentSign sign) {
  std::string out;
  out.reserve(128);
  Writer w(out, Style::Pretty, sign);
  w.value(v);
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
