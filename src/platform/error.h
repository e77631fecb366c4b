#pragma once
// Errors are values: an Error carries its full text (Go-style "prefix: cause"), an optional
// cause chain, a code for the few conditions callers test, and an optional typed detail.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace zs {

enum class ErrCode {
  Generic,
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded"
  NotFound,
  Timeout,
};

class Error {
 public:
  Error() : text_("error") {}
  explicit Error(std::string text, ErrCode code = ErrCode::Generic) : text_(std::move(text)), code_(code) {}

  // The text is `prefix + ": " + cause.text()`; the cause stays reachable for is()/detail().
  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e(fmt::format("{}: {}", prefix, cause.text()));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  // A whole new text that still unwraps to `cause` (formats where %w is not last).
  static Error wrapText(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  ErrCode code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the code.
  bool is(ErrCode c) const {
    for (const Error* e = this; e; e = e->cause()) if (e->code_ == c) return true;
    return false;
  }

  template <class T>
  Error& withDetail(T d) { detail_ = std::move(d); return *this; }

  // The first detail of type T along the chain, like Go's errors.As.
  template <class T>
  const T* detail() const {
    for (const Error* e = this; e; e = e->cause())
      if (auto* p = std::any_cast<T>(&e->detail_)) return p;
    return nullptr;
  }

 private:
  std::string text_;
  ErrCode code_ = ErrCode::Generic;
  std::shared_ptr<const Error> cause_;
  std::any detail_;
};

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(v) {}
  Result(T&& v) : v_(std::move(v)) {}
  Result(Error e) : v_(std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T d) const { return ok() ? std::get<0>(v_) : std::move(d); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status OkStatus() { return {}; }

}  // namespace zs

template <>
struct fmt::formatter<zs::Error> : fmt::formatter<std::string_view> {
  auto format(const zs::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
