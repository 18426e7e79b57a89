// Errors are values. An Error carries its text, an optional wrapped cause
// (whose text is already part of this error's text, as with a "%w" format)
// and an optional identity. Fixed errors are sentinels: errors with an
// identity, recognised through any amount of wrapping with Is().
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vantrel::base {

// Extra data an error can carry beside its text, such as a protocol's status
// code. DetailOf<T>() finds it through any amount of wrapping.
class ErrorDetail {
 public:
  virtual ~ErrorDetail();
};

class Error {
 public:
  // An empty error ("unknown error"); prefer the constructors below.
  Error();
  explicit Error(std::string text);

  // A new sentinel: a fixed error with an identity of its own.
  static Error Sentinel(std::string text);

  // An error whose text is `text` and whose cause is `cause`; the caller has
  // already put the cause's text where it belongs in `text`.
  static Error Wrapped(std::string text, const Error& cause);

  // The same error with the identity of `sentinel` added, so that Is(e,
  // sentinel) holds while the text stays this error's own.
  Error As(const Error& sentinel) const;

  // The same error (text, cause, identity) carrying `detail`.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  const std::string& Text() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const;
  // This error's own detail (not its causes'), or nullptr.
  const ErrorDetail* Detail() const { return node_->detail.get(); }
  // 0 when the error has no identity of its own.
  std::uintptr_t Identity() const { return node_->id; }

  friend bool Is(const Error& err, const Error& sentinel);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::uintptr_t id = 0;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when err, or any error it wraps, has the identity of sentinel.
bool Is(const Error& err, const Error& sentinel);

// The first detail of type T on err or any error it wraps, or nullptr.
template <typename T>
const T* DetailOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* d = dynamic_cast<const T*>(e->Detail())) return d;
  }
  return nullptr;
}

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
template <typename T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <typename... A>
const Error* FirstError(const A&... a) {
  const Error* found = nullptr;
  [[maybe_unused]] auto pick = [&](const auto& x) {
    if constexpr (kIsError<decltype(x)>) {
      if (!found) found = &x;
    }
  };
  (pick(a), ...);
  return found;
}
}  // namespace detail

namespace detail {
template <typename... A>
Error MakeError(fmt::string_view f, const A&... args) {
  std::string text = fmt::vformat(f, fmt::make_format_args(args...));
  if (const Error* cause = FirstError(args...)) return Error::Wrapped(std::move(text), *cause);
  return Error(std::move(text));
}
}  // namespace detail

// Errorf formats with fmt ("{}"); the first Error among the arguments becomes
// the cause, so Is() sees through it, as with Go's "%w".
template <typename... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return detail::MakeError(fmt::string_view(f), args...);
}

template <typename... A>
std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... args) {
  return Fail(detail::MakeError(fmt::string_view(f), args...));
}

// End of stream: a read found no more data.
extern const Error ErrEOF;
// The stream ended in the middle of something that had to be whole.
extern const Error ErrUnexpectedEOF;
// An operation on a stream that this side has closed.
extern const Error ErrClosed;
// A write to a stream whose reading side is gone.
extern const Error ErrClosedPipe;
// A deadline passed.
extern const Error ErrTimeout;
// A context was cancelled.
extern const Error ErrCanceled;
// A context's deadline passed.
extern const Error ErrDeadlineExceeded;
// An operation the object does not offer.
extern const Error ErrNotSupported;

}  // namespace vantrel::base

template <>
struct fmt::formatter<vantrel::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vantrel::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
