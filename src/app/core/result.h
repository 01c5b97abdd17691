#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace mv {

// The success half of a Result: `return Ok{value};` or `return Ok{};` for Result<void>.
template <typename T = void> struct Ok {
    T value;
};
template <> struct Ok<void> {};
Ok() -> Ok<void>;
template <typename T> Ok(T) -> Ok<T>;

// The failure half: a user-facing message and, when the failure was caught, its cause.
struct Err {
    QString message;
    std::exception_ptr cause = nullptr;
};

// The outcome of an operation whose failure is expected and shown to the user.
template <typename T> class Result {
public:
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T>>>
    Result(Ok<U> ok) : m_value(std::move(ok.value)) {}
    Result(Err err) : m_err(std::move(err)) {}

    bool isOk() const { return m_value.has_value(); }
    bool isErr() const { return !isOk(); }

    const T &value() const {
        if (!m_value)
            throw std::logic_error("Result::value on an Err");
        return *m_value;
    }
    T &value() {
        if (!m_value)
            throw std::logic_error("Result::value on an Err");
        return *m_value;
    }
    // Empty for an Ok.
    const QString &message() const { return m_err.message; }
    std::exception_ptr cause() const { return m_err.cause; }

    template <typename OnOk, typename OnErr> auto fold(OnOk &&onOk, OnErr &&onErr) const {
        if (m_value)
            return std::forward<OnOk>(onOk)(*m_value);
        return std::forward<OnErr>(onErr)(m_err.message);
    }

private:
    std::optional<T> m_value;
    Err m_err;
};

template <> class Result<void> {
public:
    Result(Ok<void>) : m_ok(true) {}
    Result(Err err) : m_ok(false), m_err(std::move(err)) {}

    bool isOk() const { return m_ok; }
    bool isErr() const { return !m_ok; }
    const QString &message() const { return m_err.message; }
    std::exception_ptr cause() const { return m_err.cause; }

    template <typename OnOk, typename OnErr> auto fold(OnOk &&onOk, OnErr &&onErr) const {
        if (m_ok)
            return std::forward<OnOk>(onOk)();
        return std::forward<OnErr>(onErr)(m_err.message);
    }

private:
    bool m_ok;
    Err m_err;
};

} // namespace mv
