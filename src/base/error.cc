/*
 * Builds each error as a node that is filled once and then held through a pointer to const, so
 * copies of an Error share it and wrapping adds a node instead of changing one. Is() follows the
 * causes and compares identity numbers, never texts.
 */
#include "base/error.h"

namespace vantrel::base {

namespace {
// Starts at 1 because 0 means "no identity". The counter is a function-local static, so sentinels
// defined in other source files get distinct ids whatever order their initializers run in.
std::uintptr_t NextIdentity() {
  static std::atomic<std::uintptr_t> next{1};
  return next.fetch_add(1);
}
}  // namespace

ErrorDetail::~ErrorDetail() = default;

Error::Error() : Error(std::string("unknown error")) {}

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error Error::Sentinel(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->id = NextIdentity();
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrapped(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::As(const Error& sentinel) const {
  // The original stays reachable as the cause, so its own identity and
  // causes still count for Is().
  auto n = std::make_shared<Node>();
  n->text = node_->text;
  // A plain error passed as `sentinel` has id 0, so the result gains no identity from it.
  n->id = sentinel.node_->id;
  n->cause = std::make_shared<const Error>(*this);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  auto n = std::make_shared<Node>(*node_);
  n->detail = std::move(detail);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::Text() const { return node_->text; }

const Error* Error::Cause() const { return node_->cause.get(); }

bool Is(const Error& err, const Error& sentinel) {
  std::uintptr_t want = sentinel.node_->id;
  // Plain errors all have id 0; without this test any two of them would match.
  if (want == 0) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_->id == want) return true;
  }
  return false;
}

const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrClosed = Error::Sentinel("use of closed stream");
const Error ErrClosedPipe = Error::Sentinel("broken pipe");
const Error ErrTimeout = Error::Sentinel("i/o timeout");
const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrNotSupported = Error::Sentinel("operation not supported");

}  // namespace vantrel::base
