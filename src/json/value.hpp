#pragma once
// Free-form JSON value: null, bool, exact 64-bit integers, double, string, array, object.
// Objects keep their keys sorted by UTF-8 bytes and hold each key once (a repeated key read from
// text keeps its last value), so the same content always writes the same bytes.
//
//   json::Value v = json::Object{{"b", 1}, {"a", "x"}};   // held as {"a":"x","b":1}
//   v.as_object().insert_or_assign("c", json::Array{true, nullptr, 2.5});
//   if (const json::Value* a = v.find("a"); a && a->is_string()) use(a->as_string());

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::json {

class Value;
using Array = std::vector<Value>;

// Members sorted by key bytes, each key once.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // Later duplicates win, as when reading text.
  Object(std::initializer_list<Member> members);
  // Takes members in any order; sorts them and keeps the last of each repeated key.
  static Object from_members(std::vector<Member> members);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  Value& insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Non-negative integers are held unsigned, negative ones signed, whatever the C++ type.
  Value(int i) : data_(from_signed(i)) {}
  Value(long i) : data_(from_signed(i)) {}
  Value(long long i) : data_(from_signed(i)) {}
  Value(unsigned u) : data_(std::in_place_index<3>, u) {}
  Value(unsigned long u) : data_(std::in_place_index<3>, u) {}
  Value(unsigned long long u) : data_(std::in_place_index<3>, u) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const std::string& s) : data_(s) {}
  Value(std::string&& s) : data_(std::move(s)) {}
  Value(json::Array a) : data_(std::move(a)) {}
  Value(json::Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  // An integer read without fraction or exponent (Int holds only negatives when read from text).
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::Uint; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors for a known kind (checked by std::get: a wrong kind is a bug and throws).
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const json::Array& as_array() const { return std::get<json::Array>(data_); }
  json::Array& as_array() { return std::get<json::Array>(data_); }
  const json::Object& as_object() const { return std::get<json::Object>(data_); }
  json::Object& as_object() { return std::get<json::Object>(data_); }

  // Member of an object; nullptr when this is no object or has no such key.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  // Index order matches Kind.
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                            json::Array, json::Object>;
  static Data from_signed(long long i) {
    if (i < 0) return Data(std::in_place_index<2>, i);
    return Data(std::in_place_index<3>, static_cast<unsigned long long>(i));
  }
  Data data_;
};

// Defined here, where Value is complete.
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

}  // namespace qm::json
