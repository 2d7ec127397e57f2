#pragma once
// Reading JSON text with positions.
//
//   json::Result<json::Value> v = json::parse(body);                                  // 127 levels
//   json::Result<json::Value> d = json::parse(file_bytes, json::kDocumentReadOptions);  // 160 levels
//   if (!v) return bad_request(v.error().display());  // "trailing comma at line 3 column 5"
//
// Typed records are read through json/record.hpp, which drives a Cursor. A Cursor is a pull
// reader over either JSON text (TextCursor, with line and column) or an already-parsed Value
// (ValueCursor); codecs written for other types use the expect_* helpers so that their messages
// match the rest ("invalid type: integer `5`, expected a string").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace qm::json {

// How deep arrays and objects may nest, counting the outermost value as level 1.
struct ReadOptions {
  std::size_t max_depth = 127;
  // Record the path of a failing value (request bodies: "[1].states.on.method").
  bool track_path = false;
};
// Request bodies: 127 levels read, 128 fail.
inline constexpr std::size_t kRequestBodyMaxDepth = 127;
// Documents: the service stores request bodies inside envelopes and wrappers a few levels deeper
// than they arrived, so documents get room for that nesting; anything deeper still fails.
inline constexpr std::size_t kDocumentMaxDepth = 160;
inline constexpr ReadOptions kRequestBodyReadOptions{kRequestBodyMaxDepth, true};
inline constexpr ReadOptions kDocumentReadOptions{kDocumentMaxDepth, false};

// Parses one JSON value; whitespace may surround it, anything else after it is
// "trailing characters". Iterative: nesting never grows the stack.
Result<Value> parse(std::string_view text, ReadOptions options = {});

// What the next value is, before it is read.
enum class Token { Null, Bool, Number, String, Array, Object };

// A number as read: an integer without fraction or exponent that fits 64 bits is exact.
struct Number {
  enum class Kind { Int, Uint, Double } kind = Kind::Uint;
  std::int64_t i = 0;   // Int: negative values only
  std::uint64_t u = 0;  // Uint
  double d = 0.0;       // Double
  Value to_value() const;
};

// Pull reader. Every operation returns false on failure and leaves the first failure in error();
// after a failure the cursor must not be used further.
class Cursor {
 public:
  explicit Cursor(ReadOptions options) : options_(options) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  virtual ~Cursor() = default;

  virtual bool peek(Token& token) = 0;
  virtual bool read_null() = 0;
  virtual bool read_bool(bool& out) = 0;
  virtual bool read_number(Number& out) = 0;
  virtual bool read_string(std::string& out) = 0;
  // Arrays: begin_array(), then next_element(more) before each element; more=false after "]".
  virtual bool begin_array() = 0;
  virtual bool next_element(bool& more) = 0;
  // Objects: begin_object(), then next_key(more, key) before each member; more=false after "}".
  virtual bool begin_object() = 0;
  virtual bool next_key(bool& more, std::string& key) = 0;
  // Any value, checked for well-formedness.
  virtual bool read_value(Value& out) = 0;
  virtual bool skip_value() = 0;
  // Position for a failure raised now ("where the reader stands").
  virtual void position(std::size_t& line, std::size_t& column) const = 0;

  // Failure helpers: record the message with the current position and path; return false.
  bool fail(std::string message);
  // Fails on the next value itself (its first byte counts as read): "expected value" where a
  // value of that kind cannot stand, "trailing characters" for a surplus element.
  bool fail_at_next(std::string message);
  // Reads the next value to describe it, then fails "invalid type: <found>, expected <expected>".
  bool fail_invalid_type(std::string_view expected);
  // For an already-read value.
  bool fail_invalid_type(const Value& found, std::string_view expected);
  bool fail_invalid_value(const Value& found, std::string_view expected);

  // Typed reads with the standard messages.
  bool expect_string(std::string& out, std::string_view expected = "a string");
  bool expect_bool(bool& out);
  bool expect_i64(std::int64_t& out);
  bool expect_u64(std::uint64_t& out);
  bool expect_u32(std::uint32_t& out);
  bool expect_double(double& out);

  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }
  Error take_error() { return std::move(*error_); }
  const ReadOptions& options() const { return options_; }

  // Request-body paths: push a key or list index while its value is read, pop after. A failure
  // names the path as it stands when it is raised.
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop_path();

 protected:
  ReadOptions options_;
  std::size_t depth_ = 0;
  bool enter_container();  // checks the depth limit
  void leave_container() { --depth_; }
  // Counts the first byte of the next value as read, for a failure that names that value.
  virtual void step_over_first_byte() {}

 private:
  struct Segment {
    bool is_index;
    std::size_t index;
    std::string key;
  };
  std::optional<Error> error_;
  std::vector<Segment> path_;
  std::string render_path() const;
};

// Cursor over JSON text. Construct, read one value, then call finish() to refuse trailing bytes.
class TextCursor final : public Cursor {
 public:
  explicit TextCursor(std::string_view text, ReadOptions options = {});

  bool peek(Token& token) override;
  bool read_null() override;
  bool read_bool(bool& out) override;
  bool read_number(Number& out) override;
  bool read_string(std::string& out) override;
  bool begin_array() override;
  bool next_element(bool& more) override;
  bool begin_object() override;
  bool next_key(bool& more, std::string& key) override;
  bool read_value(Value& out) override;
  bool skip_value() override;
  void position(std::size_t& line, std::size_t& column) const override;
  // Only whitespace may follow the value.
  bool finish();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  // Lines are counted only when a position is asked for (mostly on failure), from where the last
  // count stopped: reading pays nothing per newline.
  mutable std::size_t counted_to_ = 0;
  mutable std::size_t line_ = 1;
  mutable std::size_t line_start_ = 0;
  // The byte before pos_ was taken as part of a bad token (an escape or an offending byte), not
  // as whitespace: a newline there does not start a line.
  bool last_byte_in_token_ = false;
  struct Open {
    bool object;
    bool has_items;  // its first element or member was seen
  };
  std::vector<Open> open_;
  // A key was read; its ':' is taken before the value, so that failures about the key itself
  // (a duplicate) point just after it.
  bool pending_colon_ = false;
  // The steps read_value takes for every value, inlined there; the virtual ones call them.
  bool peek_step(Token& token);
  bool next_element_step(bool& more);
  bool next_key_step(bool& more, std::string& key);
  bool take_colon();
  void step_over_first_byte() override { ++pos_; }
  bool close_container(bool& more);
  bool skip_ws();  // false at end of text
  bool syntax(std::string message, bool consume_current);
  bool eof_error();
  bool parse_string(std::string& out);
  bool parse_number(Number& out);
  bool parse_literal(std::string_view word);
};

// Cursor over an already-parsed value. Failures carry the fixed position given (a buffered node
// reports where its object ended) or none.
class ValueCursor final : public Cursor {
 public:
  explicit ValueCursor(const Value& root, ReadOptions options = {}, std::size_t line = 0,
                       std::size_t column = 0);
  // Walks an object given as members in their original order, repeats included.
  ValueCursor(const std::vector<Object::Member>& members, ReadOptions options, std::size_t line,
              std::size_t column);

  bool peek(Token& token) override;
  bool read_null() override;
  bool read_bool(bool& out) override;
  bool read_number(Number& out) override;
  bool read_string(std::string& out) override;
  bool begin_array() override;
  bool next_element(bool& more) override;
  bool begin_object() override;
  bool next_key(bool& more, std::string& key) override;
  bool read_value(Value& out) override;
  bool skip_value() override;
  void position(std::size_t& line, std::size_t& column) const override;

 private:
  struct Frame {
    const Value* array = nullptr;                          // array being walked
    const Object* object = nullptr;                        // object being walked
    const std::vector<Object::Member>* members = nullptr;  // member list being walked
    std::size_t next = 0;
  };
  const Value* pending_ = nullptr;  // the value the next read takes
  std::vector<Frame> stack_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  const Value* take();
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

}  // namespace qm::json
