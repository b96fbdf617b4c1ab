/*
 * Keeps a result or an error in a variant whose index tells which: 0 for the value, 1 for the
 * error. A function can return a plain T or an Unexpected, as both convert implicitly.
 */
#pragma once
// A small stand-in for std::expected (C++23): a value or an error, never both.
#include <utility>
#include <variant>

namespace zerlo {

template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class Expected {
public:
    // Choosing the alternative by index keeps value and error apart even when T and E are the same
    // type.
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    // Asking for the side that is not held throws std::bad_variant_access, so test has_value
    // first.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> state_;
};

}  // namespace zerlo
