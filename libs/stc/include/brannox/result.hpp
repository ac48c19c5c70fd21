/*
 * Result holds either a T at variant index 0 or an E at index 1. An Unexpected wrapper, built by
 * unexpected() or by fail() for a text, converts into the error side, and any other T converts
 * into the value side. ok() and the bool operator test only the index. value(), *, -> and error()
 * read one side through std::get, which throws std::bad_variant_access when the other side is
 * held, so callers check ok() first.
 */
#pragma once
// Result<T, E>: a value or an error (E defaults to an error text). A small stand-in for
// std::expected, which C++20 does not have.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brannox {

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}
inline Unexpected<std::string> fail(std::string text) { return {std::move(text)}; }

struct Ok {};

template <typename T = Ok, typename E = std::string>
class Result {
  public:
    // With the default T of Ok, a default-built Result<> is a success that carries nothing.
    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, E> v_;
};

}  // namespace brannox
