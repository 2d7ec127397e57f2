#pragma once
// Writing JSON: compact (no whitespace; the form checksums are taken over) and pretty (two-space
// indent, ": " after keys, empty containers as {} and [], no final newline).
//
//   std::string text = json::write_compact(value);        // {"a":1,"b":[1.0,"x"]}
//   std::string file = json::write_pretty(value);
//   std::string out;
//   json::Writer w(out, json::Style::Pretty);
//   w.begin_object(); w.key("kind"); w.string("quillmere.scene.v1"); w.end_object();
//
// Numbers: integers exact; doubles in the shortest text that reads back to the same double,
// plain with a fraction from 1e-5 up to 1e16 (1.0, 250000.0, 0.00001), otherwise in exponent form
// (1e16, 1.5e-7). Strings escape only '"', '\\' and characters below U+0020.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace qm::json {

enum class Style { Compact, Pretty };

// Exponent spelling of doubles outside the plain range. The trigger-graph documents' checksum
// form writes a sign on every exponent (1e+16, 1.5e-7); everything else writes none (1e16).
enum class ExponentSign { WhenNegative, Always };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact,
                  ExponentSign exponent_sign = ExponentSign::WhenNegative);

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void number(double d);
  void string(std::string_view s);
  void value(const Value& v);
  // Raw, already well-formed JSON written as one value (only for compact text).
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  Style style() const { return style_; }
  ExponentSign exponent_sign() const { return exponent_sign_; }

 private:
  std::string& out_;
  Style style_;
  ExponentSign exponent_sign_;
  // Per open container: members written so far (pretty layout needs to know the first one).
  std::vector<std::size_t> counts_;
  bool after_key_ = false;
  void before_value();
  void newline_indent(std::size_t depth);
};

std::string write_compact(const Value& v, ExponentSign sign = ExponentSign::WhenNegative);
std::string write_pretty(const Value& v, ExponentSign sign = ExponentSign::WhenNegative);

// Appends the shortest round-trip text of a finite double in the forms above.
void append_double(std::string& out, double d, ExponentSign sign = ExponentSign::WhenNegative);
// The shortest text that reads back to the same single-precision float, with ".0" added when it
// would read as an integer (job progress is written this way).
std::string float_text(float value);
// Appends s as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view s);

}  // namespace qm::json
