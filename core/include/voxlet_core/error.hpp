#pragma once
// Errors as values: a context message and the chain of causes beneath it.
// fmt renderings: "{}" the message, "{:#}" message and causes joined by ": ",
// "{:?}" the multi-line report ("Caused by:" and indented causes).
// An error may also say what kind of failure it is, for callers that react to it (a message
// for the user, no retry); the kind never shows in the text.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace voxlet_core {

enum class ErrorKind {
    CreditsExhausted,  // the hosted account has no credits left
    TimedOut,          // a deadline passed before the answer came
    Refused,           // the service turned the credentials away (401, 403)
    ConnectionFailed,  // no connection could be made: resolve, connect, TLS
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error under a new context message; this error's message becomes the first cause
    // and its kind stays.
    [[nodiscard]] Error context(std::string message) const& {
        Error e(std::move(message), {message_});
        e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
        e.kind_ = kind_;
        return e;
    }
    [[nodiscard]] Error context(std::string message) && {
        causes_.insert(causes_.begin(), std::move(message_));
        message_ = std::move(message);
        return std::move(*this);
    }

    [[nodiscard]] Error with_kind(ErrorKind kind) const& {
        Error e = *this;
        e.kind_ = kind;
        return e;
    }
    [[nodiscard]] Error with_kind(ErrorKind kind) && {
        kind_ = kind;
        return std::move(*this);
    }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    std::optional<ErrorKind> kind() const { return kind_; }

    // "message: cause: cause"
    std::string chain() const;
    // "message\n\nCaused by:\n    0: cause\n    1: cause"
    std::string report() const;

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
    std::optional<ErrorKind> kind_;
};

template <typename T>
class Result;

namespace detail {

template <typename T>
inline constexpr bool is_result = false;
template <typename T>
inline constexpr bool is_result<Result<T>> = true;

// and_then and transform of std::expected, for Result<T> and Result<void> alike: `self` is the
// result as the caller holds it (lvalue, const or rvalue), so its value is passed on the same way.
template <typename Self, typename F>
auto and_then(Self&& self, F&& f) {
    constexpr bool unit = std::is_void_v<typename std::remove_cvref_t<Self>::value_type>;
    if constexpr (unit) {
        using R = std::remove_cvref_t<std::invoke_result_t<F>>;
        static_assert(is_result<R>, "and_then needs a function that returns a Result");
        if (!self.has_value()) return R(std::forward<Self>(self).error());
        return std::invoke(std::forward<F>(f));
    } else {
        using R = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
        static_assert(is_result<R>, "and_then needs a function that returns a Result");
        if (!self.has_value()) return R(std::forward<Self>(self).error());
        return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    }
}

template <typename Self, typename F>
auto transform(Self&& self, F&& f) {
    constexpr bool unit = std::is_void_v<typename std::remove_cvref_t<Self>::value_type>;
    auto call = [&]() -> decltype(auto) {
        if constexpr (unit) return std::invoke(std::forward<F>(f));
        else return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    };
    using U = std::remove_cvref_t<decltype(call())>;
    if (!self.has_value()) return Result<U>(std::forward<Self>(self).error());
    if constexpr (std::is_void_v<U>) {
        call();
        return Result<U>();
    } else {
        return Result<U>(call());
    }
}

}  // namespace detail

// std::expected-style result; [[nodiscard]] so no failure is dropped unseen.
template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
    template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
        // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the requires clause leaves copy and move alone
        Result(U&& value)
        : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT(implicit)

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { return std::get<1>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : T(std::forward<U>(fallback));
    }

    // Adds context to a failure; a success passes through.
    Result context(std::string message) && {
        if (!has_value()) return std::move(error()).context(std::move(message));
        return std::move(*this);
    }

    // f(value) -> Result<U>; a failure passes through without calling f.
    template <typename F>
    auto and_then(F&& f) & {
        return detail::and_then(*this, std::forward<F>(f));
    }
    template <typename F>
    auto and_then(F&& f) const& {
        return detail::and_then(*this, std::forward<F>(f));
    }
    template <typename F>
    auto and_then(F&& f) && {
        return detail::and_then(std::move(*this), std::forward<F>(f));
    }

    // f(value) -> U (or void) gives Result<U>; a failure passes through without calling f.
    template <typename F>
    auto transform(F&& f) & {
        return detail::transform(*this, std::forward<F>(f));
    }
    template <typename F>
    auto transform(F&& f) const& {
        return detail::transform(*this, std::forward<F>(f));
    }
    template <typename F>
    auto transform(F&& f) && {
        return detail::transform(std::move(*this), std::forward<F>(f));
    }

private:
    std::variant<T, Error> v_;
};

struct Unit {
    bool operator==(const Unit&) const = default;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    Result() = default;
    Result(Unit) {}                                                // NOLINT(implicit)
    Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(implicit)
    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const {}
    Error& error() & { return error_; }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }
    Result context(std::string message) && {
        if (!ok_) return std::move(error_).context(std::move(message));
        return {};
    }

    // f() -> Result<U>; a failure passes through without calling f.
    template <typename F>
    auto and_then(F&& f) const& {
        return detail::and_then(*this, std::forward<F>(f));
    }
    template <typename F>
    auto and_then(F&& f) && {
        return detail::and_then(std::move(*this), std::forward<F>(f));
    }

    // f() -> U (or void) gives Result<U>; a failure passes through without calling f.
    template <typename F>
    auto transform(F&& f) const& {
        return detail::transform(*this, std::forward<F>(f));
    }
    template <typename F>
    auto transform(F&& f) && {
        return detail::transform(std::move(*this), std::forward<F>(f));
    }

private:
    Error error_;
    bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace voxlet_core

template <>
struct fmt::formatter<voxlet_core::Error> {
    char mode = 0;  // 0 plain, '#' chain, '?' report
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && (*it == '#' || *it == '?')) mode = *it++;
        return it;
    }
    template <typename Ctx>
    auto format(const voxlet_core::Error& e, Ctx& ctx) const {
        switch (mode) {
            case '#': return fmt::format_to(ctx.out(), "{}", e.chain());
            case '?': return fmt::format_to(ctx.out(), "{}", e.report());
            default: return fmt::format_to(ctx.out(), "{}", e.message());
        }
    }
};
