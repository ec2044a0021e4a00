// Result<T, E>: a value or an error, shaped like std::expected.
//
// Errors are values throughout the code base. Each component declares small
// error enumerations with one fixed message per variant (a free function
// `message(E)` returns it); callers that need to say more wrap the error with
// context on their own side rather than widening the enumeration.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace types {

template <class E>
class Unexpected {
public:
    constexpr explicit Unexpected(E e) : error_(std::move(e)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Builds the error side of a Result: `return types::fail(TxError::NoOutputs);`
template <class E>
constexpr Unexpected<std::decay_t<E>> fail(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Moving a value into a Result that holds an error may throw where T's move
// constructor allocates (std::deque's does); that ends the program like any
// other allocation failure.
template <class T, class E>
// NOLINTNEXTLINE(bugprone-exception-escape)
class [[nodiscard]] Result {
    static_assert(!std::is_reference_v<T> && !std::is_reference_v<E>);

public:
    using value_type = T;
    using error_type = E;

    constexpr Result()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}
    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload) the constraint above rules out Result itself.
    constexpr Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
        requires std::is_constructible_v<E, const G&>
    constexpr Result(const Unexpected<G>& e) : v_(std::in_place_index<1>, e.error()) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    constexpr Result(Unexpected<G>&& e) : v_(std::in_place_index<1>, std::move(e).error()) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& value() & {
        assert(has_value());
        return *std::get_if<0>(&v_);
    }
    constexpr const T& value() const& {
        assert(has_value());
        return *std::get_if<0>(&v_);
    }
    constexpr T&& value() && {
        assert(has_value());
        return std::move(*std::get_if<0>(&v_));
    }
    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    constexpr T&& operator*() && { return std::move(*this).value(); }
    constexpr T* operator->() { return &value(); }
    constexpr const T* operator->() const { return &value(); }

    constexpr E& error() & {
        assert(!has_value());
        return *std::get_if<1>(&v_);
    }
    constexpr const E& error() const& {
        assert(!has_value());
        return *std::get_if<1>(&v_);
    }
    constexpr E&& error() && {
        assert(!has_value());
        return std::move(*std::get_if<1>(&v_));
    }

    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr Result() noexcept : ok_(true) {}
    template <class G>
        requires std::is_constructible_v<E, const G&>
    constexpr Result(const Unexpected<G>& e) : ok_(false), error_(e.error()) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    constexpr Result(Unexpected<G>&& e) : ok_(false), error_(std::move(e).error()) {}

    constexpr bool has_value() const noexcept { return ok_; }
    constexpr explicit operator bool() const noexcept { return ok_; }
    constexpr void value() const { assert(ok_); }

    constexpr E& error() & {
        assert(!ok_);
        return error_;
    }
    constexpr const E& error() const& {
        assert(!ok_);
        return error_;
    }
    constexpr E&& error() && {
        assert(!ok_);
        return std::move(error_);
    }

private:
    bool ok_;
    E error_{};
};

}  // namespace types

// Propagates the error of a Result-valued expression from the enclosing function.
//   CV_TRY(check_shape(tx));
// The temporary gets a name of its own at every use, so CV_TRY may nest.
// NOLINTBEGIN(bugprone-macro-parentheses) `name` is a declared identifier and cannot be parenthesised.
#define CV_TRY_CONCAT_(a, b) a##b
#define CV_TRY_NAME_(n) CV_TRY_CONCAT_(cv_try_result_, n)
#define CV_TRY(expr) CV_TRY_IMPL_(expr, CV_TRY_NAME_(__COUNTER__))
#define CV_TRY_IMPL_(expr, name)                                  \
    do {                                                          \
        auto&& name = (expr);                                     \
        if (!name) return ::types::fail(std::move(name).error()); \
    } while (0)
// NOLINTEND(bugprone-macro-parentheses)
