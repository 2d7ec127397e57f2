#pragma once
// Declarative records: one description per type drives reading (object form and array form,
// from text or from a parsed Value) and writing (declared field order).
//
//   struct TransitionSpec { std::uint64_t duration_ms = 0; std::uint64_t delay_ms = 0; std::string easing; };
//   // Found by argument-dependent lookup; define it in the record's own namespace.
//   inline const json::Record<TransitionSpec>& json_description(std::type_identity<TransitionSpec>) {
//     static const json::Record<TransitionSpec> r{"TransitionSpec", {
//         json::field("durationMs", &TransitionSpec::duration_ms),
//         json::field("delayMs", &TransitionSpec::delay_ms),
//         json::field("easing", &TransitionSpec::easing),
//     }};
//     return r;
//   }
//   json::Result<TransitionSpec> t = json::from_text<TransitionSpec>(text);   // or from_value(v)
//   std::string compact = json::to_compact(*t);
//
// Fields: json::field("key", &T::member) is required; a std::optional member is optional
// (absent or null give none; left out when writing unless .write_null_when_none());
// json::field("key", &T::member, fallback) gives fallback when the key is absent (a null is
// still read by the member's own type, so it fails for a string).
// Enumerations: json::Enumeration<E>{{{"visibility", E::Visibility}, ...}} read from a string
// (or {"visibility": null}) with "unknown variant `x`, expected one of `a`, `b`" messages.
// Internally tagged variants (std::variant<A, B>): json::Variant<V>{"GraphNode", "nodeType",
// {json::alternative<V, A>("trigger", record_of_a), ...}}; the tag may stand anywhere in the
// object, is written first, and member failures are reported where the node's object ends.
// A member read by functions of its own: json::custom_field("uuid", &T::uuid, read_uuid, write_uuid).
// Other types (UUID, times) may instead take part everywhere by specialising json::Codec<T> with
//   static bool read(Cursor&, T&);  static void write(Writer&, const T&);
// (read with cursor.expect_string(s, "a formatted UUID string"), then cursor.fail("reason")).
// Request bodies: read with json::kRequestBodyReadOptions and show error.display_with_path().

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qm::json {

template <class T, class = void>
struct Codec;  // read(Cursor&, T&) -> bool, write(Writer&, const T&)

template <class T>
bool read_into(Cursor& cursor, T& out) {
  return Codec<T>::read(cursor, out);
}
template <class T>
void write_value(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

// "unknown variant `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view found, const std::vector<std::string>& names);

// ---- records ---------------------------------------------------------------------------------

template <class T>
struct Field {
  enum class Presence { Required, Optional, Defaulted };
  std::string name;
  Presence presence = Presence::Required;
  bool write_null = false;
  std::function<bool(Cursor&, T&)> read;
  std::function<void(Writer&, const T&)> write;
  std::function<bool(const T&)> absent;  // optional member holds none
  std::function<void(T&)> apply_default;

  // An optional member that is none is written as null instead of being left out.
  Field write_null_when_none() && {
    write_null = true;
    return std::move(*this);
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T, class M>
Field<T> field(std::string name, M T::*member) {
  Field<T> f;
  f.name = std::move(name);
  f.read = [member](Cursor& c, T& t) { return Codec<M>::read(c, t.*member); };
  f.write = [member](Writer& w, const T& t) { Codec<M>::write(w, t.*member); };
  if constexpr (IsOptional<M>::value) {
    f.presence = Field<T>::Presence::Optional;
    f.absent = [member](const T& t) { return !(t.*member).has_value(); };
    f.apply_default = [member](T& t) { (t.*member).reset(); };
  } else {
    f.absent = [](const T&) { return false; };
    f.apply_default = [](T&) {};
  }
  return f;
}

// A field whose absent key gives `fallback`.
template <class T, class M, class V>
Field<T> field(std::string name, M T::*member, V fallback) {
  Field<T> f = field(std::move(name), member);
  f.presence = Field<T>::Presence::Defaulted;
  f.apply_default = [member, fallback = M(std::move(fallback))](T& t) { t.*member = fallback; };
  return f;
}

// A field whose member type has no Codec (or is spelled differently here): `read(Cursor&, V&)`
// and `write(Writer&, const V&)` handle the value. For a std::optional<V> member, null and an
// absent key give none and the functions see only held values.
template <class T, class M, class Read, class Write>
Field<T> custom_field(std::string name, M T::*member, Read read, Write write) {
  Field<T> f;
  f.name = std::move(name);
  if constexpr (IsOptional<M>::value) {
    using V = typename M::value_type;
    f.presence = Field<T>::Presence::Optional;
    f.read = [member, read](Cursor& c, T& t) {
      Token token;
      if (!c.peek(token)) return false;
      if (token == Token::Null) {
        (t.*member).reset();
        return c.read_null();
      }
      V value{};
      if (!read(c, value)) return false;
      t.*member = std::move(value);
      return true;
    };
    f.write = [member, write](Writer& w, const T& t) {
      if ((t.*member).has_value()) {
        write(w, *(t.*member));
      } else {
        w.null();
      }
    };
    f.absent = [member](const T& t) { return !(t.*member).has_value(); };
    f.apply_default = [member](T& t) { (t.*member).reset(); };
  } else {
    f.read = [member, read](Cursor& c, T& t) { return read(c, t.*member); };
    f.write = [member, write](Writer& w, const T& t) { write(w, t.*member); };
    f.absent = [](const T&) { return false; };
    f.apply_default = [](T&) {};
  }
  return f;
}

template <class T>
class Record {
 public:
  // `name` is what messages call the record: "struct <name>", "struct <name> with K elements"
  // ("with 1 element" for a record of one field).
  Record(std::string name, std::vector<Field<T>> fields, std::string struct_words = "struct")
      : name_(std::move(name)), words_(std::move(struct_words)), fields_(std::move(fields)) {
    // Hand-built fields may leave these out: a required field is never absent.
    for (Field<T>& f : fields_) {
      if (!f.absent) f.absent = [](const T&) { return false; };
      if (!f.apply_default) f.apply_default = [](T&) {};
    }
  }

  const std::string& name() const { return name_; }
  const std::vector<Field<T>>& fields() const { return fields_; }
  std::string expectation() const { return words_ + " " + name_; }

  bool read(Cursor& c, T& out) const {
    Token token;
    if (!c.peek(token)) return false;
    if (token == Token::Object) return read_object(c, out);
    if (token == Token::Array) return read_array(c, out);
    return c.fail_invalid_type(expectation());
  }

  bool read_object(Cursor& c, T& out) const {
    if (!c.begin_object()) return false;
    std::vector<bool> seen(fields_.size(), false);
    std::string key;
    for (;;) {
      bool more = false;
      if (!c.next_key(more, key)) return false;
      if (!more) break;
      const std::size_t index = find(key);
      c.push_key(key);
      if (index == fields_.size()) {
        if (!c.skip_value()) return false;
      } else {
        if (seen[index]) {
          c.pop_path();
          return c.fail("duplicate field `" + key + "`");
        }
        seen[index] = true;
        if (!fields_[index].read(c, out)) return false;
      }
      c.pop_path();
    }
    return finish_missing(c, out, seen);
  }

  // Members given as generic values in their order (a tagged variant's buffered content).
  bool read_members(Cursor& c, T& out) const {
    std::vector<bool> seen(fields_.size(), false);
    std::string key;
    for (;;) {
      bool more = false;
      if (!c.next_key(more, key)) return false;
      if (!more) break;
      const std::size_t index = find(key);
      if (index == fields_.size()) {
        if (!c.skip_value()) return false;
        continue;
      }
      if (seen[index]) return c.fail("duplicate field `" + key + "`");
      seen[index] = true;
      if (!fields_[index].read(c, out)) return false;
    }
    return finish_missing(c, out, seen);
  }

  bool read_array(Cursor& c, T& out) const {
    if (!c.begin_array()) return false;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      bool more = false;
      if (!c.next_element(more)) return false;
      if (!more) {
        for (std::size_t j = i; j < fields_.size(); ++j) {
          if (fields_[j].presence == Field<T>::Presence::Required) {
            return c.fail("invalid length " + std::to_string(j) + ", expected " + expectation() + " with " +
                          std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements"));
          }
          fields_[j].apply_default(out);
        }
        return true;
      }
      c.push_index(i);
      if (!fields_[i].read(c, out)) return false;
      c.pop_path();
    }
    bool more = false;
    if (!c.next_element(more)) return false;
    if (more) return c.fail_at_next("trailing characters");
    return true;
  }

  void write(Writer& w, const T& value) const {
    w.begin_object();
    write_fields(w, value);
    w.end_object();
  }
  void write_fields(Writer& w, const T& value) const {
    for (const Field<T>& f : fields_) {
      if (f.absent(value)) {
        if (!f.write_null) continue;
        w.key(f.name);
        w.null();
        continue;
      }
      w.key(f.name);
      f.write(w, value);
    }
  }

 private:
  std::string name_;
  std::string words_;
  std::vector<Field<T>> fields_;

  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key) return i;
    }
    return fields_.size();
  }
  bool finish_missing(Cursor& c, T& out, const std::vector<bool>& seen) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      if (fields_[i].presence == Field<T>::Presence::Required) {
        return c.fail("missing field `" + fields_[i].name + "`");
      }
      fields_[i].apply_default(out);
    }
    return true;
  }
};

// ---- enumerations ----------------------------------------------------------------------------

template <class E>
class Enumeration {
 public:
  Enumeration(std::vector<std::pair<std::string, E>> values) : values_(std::move(values)) {
    for (const auto& [text, value] : values_) names_.push_back(text);
  }
  // The JSON text of a value ("visibility"); empty for a value outside the list.
  std::string_view text(E value) const {
    for (const auto& [text, v] : values_) {
      if (v == value) return text;
    }
    return {};
  }
  std::optional<E> from_text(std::string_view text) const {
    for (const auto& [t, v] : values_) {
      if (t == text) return v;
    }
    return std::nullopt;
  }

  bool read(Cursor& c, E& out) const {
    Token token;
    if (!c.peek(token)) return false;
    std::string text;
    if (token == Token::String) {
      if (!c.read_string(text)) return false;
      return match(c, text, out);
    }
    if (token != Token::Object) return c.fail_at_next("expected value");
    // {"visibility": null} names a unit value too.
    if (!c.begin_object()) return false;
    bool more = false;
    if (!c.next_key(more, text)) return false;
    if (!more) return c.fail("expected value");
    if (!match(c, text, out)) return false;
    if (!c.peek(token)) return false;
    if (token != Token::Null) return c.fail_invalid_type("unit");
    if (!c.read_null()) return false;
    if (!c.next_key(more, text)) return false;
    if (more) return c.fail("expected `}`");
    return true;
  }
  void write(Writer& w, E value) const { w.string(text(value)); }

 private:
  std::vector<std::pair<std::string, E>> values_;
  std::vector<std::string> names_;
  bool match(Cursor& c, const std::string& text, E& out) const {
    if (auto v = from_text(text)) {
      out = *v;
      return true;
    }
    return c.fail(unknown_variant_message(text, names_));
  }
};

// ---- internally tagged variants --------------------------------------------------------------

template <class V>
struct Alternative {
  std::string tag;
  std::function<bool(Cursor&, V&)> read_members;  // from the buffered members
  std::function<bool(const V&)> holds;
  std::function<void(Writer&, const V&)> write_fields;
};

template <class V, class A>
Alternative<V> alternative(std::string tag, const Record<A>& content) {
  Alternative<V> alt;
  alt.tag = std::move(tag);
  alt.read_members = [&content](Cursor& c, V& out) {
    A value{};
    if (!content.read_members(c, value)) return false;
    out = V(std::move(value));
    return true;
  };
  alt.holds = [](const V& v) { return std::holds_alternative<A>(v); };
  alt.write_fields = [&content](Writer& w, const V& v) { content.write_fields(w, std::get<A>(v)); };
  return alt;
}

template <class V>
class Variant {
 public:
  Variant(std::string enum_name, std::string tag_key, std::vector<Alternative<V>> alternatives)
      : name_(std::move(enum_name)), tag_(std::move(tag_key)), alts_(std::move(alternatives)) {
    for (const auto& a : alts_) names_.push_back(a.tag);
  }

  bool read(Cursor& c, V& out) const {
    Token token;
    if (!c.peek(token)) return false;
    if (token != Token::Object) return c.fail_invalid_type("internally tagged enum " + name_);
    if (!c.begin_object()) return false;
    const Alternative<V>* chosen = nullptr;
    std::vector<Object::Member> members;
    std::string key;
    for (;;) {
      bool more = false;
      if (!c.next_key(more, key)) return false;
      if (!more) break;
      c.push_key(key);
      if (key == tag_) {
        if (chosen != nullptr) {
          c.pop_path();
          return c.fail("duplicate field `" + tag_ + "`");
        }
        if (!c.peek(token)) return false;
        if (token != Token::String) return c.fail_invalid_type("variant identifier");
        std::string tag;
        if (!c.read_string(tag)) return false;
        for (const auto& a : alts_) {
          if (a.tag == tag) chosen = &a;
        }
        if (chosen == nullptr) return c.fail(unknown_variant_message(tag, names_));
      } else {
        Value value;
        if (!c.read_value(value)) return false;
        members.emplace_back(std::move(key), std::move(value));
      }
      c.pop_path();
    }
    if (chosen == nullptr) return c.fail("missing field `" + tag_ + "`");
    // Member faults are reported at the node: where its object ended, with the node's path.
    ValueCursor content(members, ReadOptions{c.options().max_depth, false}, 0, 0);
    if (!chosen->read_members(content, out)) return c.fail(content.error().message);
    return true;
  }

  void write(Writer& w, const V& value) const {
    w.begin_object();
    for (const auto& a : alts_) {
      if (!a.holds(value)) continue;
      w.key(tag_);
      w.string(a.tag);
      a.write_fields(w, value);
      break;
    }
    w.end_object();
  }

 private:
  std::string name_;
  std::string tag_;
  std::vector<Alternative<V>> alts_;
  std::vector<std::string> names_;
};

// ---- codecs ----------------------------------------------------------------------------------

template <class T>
concept Described = requires {
  json_description(std::type_identity<T>{});
};

template <class T>
struct Codec<T, std::enable_if_t<Described<T>>> {
  static bool read(Cursor& c, T& out) { return json_description(std::type_identity<T>{}).read(c, out); }
  static void write(Writer& w, const T& v) { json_description(std::type_identity<T>{}).write(w, v); }
};

template <>
struct Codec<std::string> {
  static bool read(Cursor& c, std::string& out) { return c.expect_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};
template <>
struct Codec<bool> {
  static bool read(Cursor& c, bool& out) { return c.expect_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};
template <>
struct Codec<std::int64_t> {
  static bool read(Cursor& c, std::int64_t& out) { return c.expect_i64(out); }
  static void write(Writer& w, std::int64_t v) { w.integer(v); }
};
template <>
struct Codec<std::uint64_t> {
  static bool read(Cursor& c, std::uint64_t& out) { return c.expect_u64(out); }
  static void write(Writer& w, std::uint64_t v) { w.unsigned_integer(v); }
};
template <>
struct Codec<std::uint32_t> {
  static bool read(Cursor& c, std::uint32_t& out) { return c.expect_u32(out); }
  static void write(Writer& w, std::uint32_t v) { w.unsigned_integer(v); }
};
template <>
struct Codec<double> {
  static bool read(Cursor& c, double& out) { return c.expect_double(out); }
  static void write(Writer& w, double v) { w.number(v); }
};
template <>
struct Codec<Value> {
  static bool read(Cursor& c, Value& out) { return c.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Cursor& c, std::optional<T>& out) {
    Token token;
    if (!c.peek(token)) return false;
    if (token == Token::Null) {
      out.reset();
      return c.read_null();
    }
    T value{};
    if (!Codec<T>::read(c, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Cursor& c, std::vector<T>& out) {
    Token token;
    if (!c.peek(token)) return false;
    if (token != Token::Array) return c.fail_invalid_type("a sequence");
    if (!c.begin_array()) return false;
    out.clear();
    for (std::size_t i = 0;; ++i) {
      bool more = false;
      if (!c.next_element(more)) return false;
      if (!more) return true;
      c.push_index(i);
      T item{};
      if (!Codec<T>::read(c, item)) return false;
      out.push_back(std::move(item));
      c.pop_path();
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Text-keyed maps: held and written in key byte order; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Cursor& c, std::map<std::string, T>& out) {
    Token token;
    if (!c.peek(token)) return false;
    if (token != Token::Object) return c.fail_invalid_type("a map");
    if (!c.begin_object()) return false;
    out.clear();
    std::string key;
    for (;;) {
      bool more = false;
      if (!c.next_key(more, key)) return false;
      if (!more) return true;
      c.push_key(key);
      T item{};
      if (!Codec<T>::read(c, item)) return false;
      out.insert_or_assign(key, std::move(item));
      c.pop_path();
    }
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

// ---- entry points ----------------------------------------------------------------------------

// Reads a T from JSON text; only whitespace may follow it.
template <class T>
Result<T> from_text(std::string_view text, ReadOptions options = {}) {
  TextCursor cursor(text, options);
  T out{};
  if (!Codec<T>::read(cursor, out) || !cursor.finish()) return Unexpected(cursor.take_error());
  return out;
}

// Reads a T from an already-parsed value (failures carry no position). The value's depth was
// bounded when it was parsed; the document limit keeps a stored document readable.
template <class T>
Result<T> from_value(const Value& value, ReadOptions options = kDocumentReadOptions) {
  ValueCursor cursor(value, options);
  T out{};
  if (!Codec<T>::read(cursor, out)) return Unexpected(cursor.take_error());
  return out;
}

template <class T>
std::string to_compact(const T& value, ExponentSign sign = ExponentSign::WhenNegative) {
  std::string out;
  Writer w(out, Style::Compact, sign);
  Codec<T>::write(w, value);
  return out;
}

template <class T>
std::string to_pretty(const T& value, ExponentSign sign = ExponentSign::WhenNegative) {
  std::string out;
  Writer w(out, Style::Pretty, sign);
  Codec<T>::write(w, value);
  return out;
}

// The free-form value of a record (objects sorted, as every Value is).
template <class T>
Value to_value(const T& value) {
  // Our own output: any depth reads back (the reader is iterative), so this cannot fail.
  Result<Value> v = parse(to_compact(value), ReadOptions{std::numeric_limits<std::size_t>::max(), false});
  return v ? std::move(*v) : Value();
}

}  // namespace qm::json
