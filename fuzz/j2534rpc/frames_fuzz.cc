// The input is what a client sends: a hello frame is tried on it, then a
// server serves it as a stream of calls against a driver that answers
// everything. Every frame the server writes back must read back whole.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "j2534rpc/rpc.h"
#include "j2534rpc/server.h"

namespace {

using namespace vantrel;
using namespace vantrel::j2534rpc;

// Reads come from the input; writes are collected.
class MemStream : public base::Stream {
 public:
  MemStream(const std::uint8_t* data, size_t size) : in_(data, size) {}
  base::Result<size_t> Read(base::MutableByteSpan b) override {
    if (pos_ == in_.size()) return base::Fail(base::ErrEOF);
    // Short reads, so that frames arrive in pieces as they do from sockets.
    size_t n = std::min({b.size(), in_.size() - pos_, size_t{1} + (pos_ % 97)});
    std::copy_n(in_.begin() + pos_, n, b.begin());
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(base::ByteSpan b) override {
    std::lock_guard lk(mu_);
    out_.insert(out_.end(), b.begin(), b.end());
    return b.size();
  }
  base::Status Close() override { return {}; }
  std::vector<std::uint8_t> Out() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  base::ByteSpan in_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::vector<std::uint8_t> out_;
};

class AnswerAll : public Driver {
 public:
  base::Status Close(std::uint32_t) override { return {}; }
  base::Result<std::uint32_t> Connect(std::uint32_t, std::uint32_t p, std::uint32_t, std::uint32_t) override {
    return p;
  }
  base::Status Disconnect(std::uint32_t ch) override {
    if (ch & 1) return base::Fail(Errf(2, "canal {}", ch));
    return {};
  }
  base::Result<IoctlOut> Ioctl(std::uint32_t, std::uint32_t ioctl, const IoctlIn& in) override {
    IoctlOut out;
    out.Params = in.Params;
    out.Value = 12000;
    out.Bytes.assign(16, 0x55);
    if (ioctl & 1) out.Msg = in.Msg;
    return out;
  }
  base::Result<std::uint32_t> Open() override { return 1; }
  base::Result<std::vector<Msg>> Read(std::uint32_t ch, int max) override {
    if (++reads_ % 3 != 0) return std::vector<Msg>{};
    return std::vector<Msg>(1 + ch % 3, Msg{6, 0, 0, 0, 0, {0, 0, 7, 0xE8, 0x41, 0x0C}});
  }
  base::Result<Versions> ReadVersion(std::uint32_t) override {
    return Versions{std::string(100, 'f'), "dll", "04.04"};
  }
  base::Status SetProgrammingVoltage(std::uint32_t, std::uint32_t, std::uint32_t) override {
    return base::Fail(base::Error("not here"));
  }
  base::Result<std::uint32_t> StartFilter(std::uint32_t, std::uint32_t, const std::optional<Msg>&,
                                          const std::optional<Msg>&, const std::optional<Msg>&) override {
    return 1;
  }
  base::Result<std::uint32_t> StartPeriodic(std::uint32_t, const Msg&, std::uint32_t) override {
    // A few refusals, so that emulation runs, without a thread per call.
    if (++periodic_ <= 3) return base::Fail(Errf(j2534::ERR_NOT_SUPPORTED, ""));
    return 7;
  }
  base::Status StopFilter(std::uint32_t, std::uint32_t) override { return {}; }
  base::Status StopPeriodic(std::uint32_t, std::uint32_t) override { return {}; }
  base::Status Write(std::uint32_t, const std::vector<Msg>& msgs, std::uint32_t, std::uint32_t* sent) override {
    *sent = static_cast<std::uint32_t>(msgs.size());
    return {};
  }

 private:
  int reads_ = 0;
  int periodic_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  {
    MemStream s(data, size);
    (void)ReadHello(s);
  }
  MemStream s(data, size);
  AnswerAll d;
  ServerOptions o;
  o.PollEvery = std::chrono::microseconds(200);
  o.VBattEvery = std::chrono::milliseconds(1);
  (void)Serve(s, d, o);

  auto out = s.Out();
  MemStream back(out.data(), out.size());
  for (;;) {
    auto f = ReadFrame(back);
    if (!f) {
      if (!base::Is(f.error(), base::ErrEOF)) std::abort();  // a torn or oversized frame
      break;
    }
    // Every frame is a received-messages frame, a battery frame or a reply
    // that begins with its head. (A call of type 0x40 or 0x41, which no
    // client sends, is answered with the type of a pushed frame.)
    Dec msgs(f->Payload);
    (void)msgs.Msgs(rpc::kMaxMsgs);
    bool pushed = (f->Type == rpc::kRxMsgs && msgs.Ok()) ||
                  (f->Type == rpc::kBattery && f->Payload.size() == 4);
    Dec head(f->Payload);
    (void)head.U32();
    (void)head.Str();
    if (!pushed && !head.Ok()) std::abort();
  }
  return 0;
}
