#pragma once
// A value or an expected failure, shaped like C++23's std::expected (which g++ 12 lacks in C++20)
// so that the switch to the standard type later is a rename.
//
//   qm::Expected<int, ParseError> parse(std::string_view text) {
//     if (text.empty()) return qm::Unexpected(ParseError::Empty);
//     return 42;
//   }
//   auto parsed = parse("7");
//   if (!parsed) report(parsed.error()); else use(*parsed);

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Expected>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)Expected(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  requires std::is_constructible_v<E, const G&> Expected(const Unexpected<G>& failed)
      : state_(std::in_place_index<1>, failed.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(Unexpected<G>&& failed)
      : state_(std::in_place_index<1>, std::move(failed).error()) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked_value(*this); }
  const T& value() const& { return checked_value(*this); }
  T&& value() && { return std::move(checked_value(*this)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E& error() & {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  template <class Self>
  static auto& checked_value(Self& self) {
    assert(self.has_value());
    return std::get<0>(self.state_);
  }

  std::variant<T, E> state_;
};

// Success without a value.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  requires std::is_constructible_v<E, const G&> Expected(const Unexpected<G>& failed)
      : error_(std::in_place, failed.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(Unexpected<G>&& failed)
      : error_(std::in_place, std::move(failed).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const E& error() const& {
    assert(error_);
    return *error_;
  }
  E&& error() && {
    assert(error_);
    return std::move(*error_);
  }

 private:
  // Optional, so an error type needs no default value.
  std::optional<E> error_;
};

}  // namespace qm
