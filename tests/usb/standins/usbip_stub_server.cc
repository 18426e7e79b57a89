// A user-space USB/IP server with one made-up device, for tests that need a
// real peer where the shop's usbipd would be.
//
//   usbip_stub_server [--listen 127.0.0.1:PORT] [--busid 1-2] [--mode serve|refuse|mute|corrupt]
//
// Prints "listening 127.0.0.1:PORT" on standard output once it accepts
// (PORT 0 picks a free port) and serves connections, each on its own thread,
// until killed. Every request is logged on standard error.
//
// --mode serve (the default): an OP_REQ_IMPORT of --busid gets status 0 and
// the device record; any other bus id gets status 1 and the connection is
// closed. An OP_REQ_DEVLIST gets the one device. Operations are answered
// whatever version they carry: a client that sees no reply knows that
// something between them refused it, not this server. After an import, every
// USBIP_CMD_SUBMIT is answered by a USBIP_RET_SUBMIT: IN transfers send back
// the full length of the data Pattern(seqnum, length) of usbip_wire.h; OUT
// data is read and checked against the same pattern (status -71 when it
// differs) and its length echoed; a wrong device id gets status -19. Each
// USBIP_CMD_UNLINK gets a USBIP_RET_UNLINK with status 0 (submits are
// answered in order, so the one it names is already done). Isochronous
// submits are not served (the connection is closed).
//
// --mode refuse: reads the operation (and an import's bus id) and closes
// the connection without a reply. --mode mute: reads the operation and holds
// the connection open without a reply until the client goes away.
// --mode corrupt: serves, but flips the last byte of every IN transfer's
// data, to show that a client's byte checks catch it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "net/tcp.h"
#include "usbip_wire.h"

namespace {

using namespace vantrel;
using namespace vantrel::usbstand;

// Longer transfers than any USB/IP client sends; a length beyond it means
// the stream is out of step.
constexpr std::uint32_t kMaxTransfer = 16u << 20;

enum class Mode { kServe, kRefuse, kMute, kCorrupt };

struct Config {
  std::string listen = "127.0.0.1:0";
  Mode mode = Mode::kServe;
  Device dev;
};

Device MakeDevice(const std::string& busid) {
  Device d;
  d.busid = busid;
  d.path = "/sys/devices/platform/vhci_stub/usb1/" + busid;
  // The numbers before and after the dash, as a real server would report
  // them for a device on that port.
  d.busnum = static_cast<std::uint32_t>(std::atoi(busid.c_str()));
  auto dash = busid.find('-');
  d.devnum = dash == std::string::npos ? 2 : static_cast<std::uint32_t>(std::atoi(busid.c_str() + dash + 1));
  d.speed = 3;  // high speed
  d.idVendor = 0x0403;
  d.idProduct = 0x6001;
  d.bcdDevice = 0x0600;
  d.bConfigurationValue = 1;
  d.bNumConfigurations = 1;
  d.bNumInterfaces = 1;
  return d;
}

std::string Hex16(std::uint16_t v) { return fmt::format("0x{:04x}", v); }

class Conn {
 public:
  Conn(const Config& cfg, net::TcpConnPtr c) : cfg_(cfg), c_(std::move(c)), peer_(c_->RemoteAddr()) {}

  void Run() {
    Log("connection");
    if (auto st = Serve(); !st) {
      if (base::Is(st.error(), base::ErrEOF)) {
        Log("closed by the client");
      } else {
        Log(fmt::format("closing: {}", st.error()));
      }
    }
    c_->Close();
  }

 private:
  void Log(std::string_view what) { base::Logf("usbip_stub_server: {}: {}", peer_, what); }

  base::Status ReadFull(base::MutableByteSpan b) { return base::ReadFull(*c_, b); }

  base::Status Serve() {
    std::uint8_t head[kOpHeaderLen];
    if (auto st = ReadFull(head); !st) return st;
    OpHeader op = DecodeOp(head);
    std::string busid;
    if (op.code == kOpReqImport) {
      std::uint8_t b[kBusIDLen];
      if (auto st = ReadFull(b); !st) return st;
      busid = GetFixed(b);
    }
    Log(fmt::format("op {} version {} status {}{}", Hex16(op.code), Hex16(op.version), op.status,
                    op.code == kOpReqImport ? " busid " + busid : std::string()));
    if (cfg_.mode == Mode::kRefuse) {
      Log("refusing: closing without a reply");
      return {};
    }
    if (cfg_.mode == Mode::kMute) {
      Log("holding the connection without a reply");
      std::uint8_t sink[4096];
      for (;;) {
        if (auto n = c_->Read(sink); !n) return base::Fail(n.error());
      }
    }
    if (op.code == kOpReqDevlist) return Devlist();
    if (op.code != kOpReqImport) return base::Failf("unknown operation {}", Hex16(op.code));
    base::Bytes rep = EncodeOp({kVersion, kOpRepImport, busid == cfg_.dev.busid ? 0u : 1u});
    if (busid != cfg_.dev.busid) {
      Log(fmt::format("import {}: no such device, status 1", busid));
      return base::WriteAll(*c_, rep);
    }
    base::Writer w(rep);
    EncodeDevice(w, cfg_.dev);
    if (auto st = base::WriteAll(*c_, rep); !st) return st;
    Log(fmt::format("import {}: ok", busid));
    return Commands();
  }

  base::Status Devlist() {
    base::Bytes rep = EncodeOp({kVersion, kOpRepDevlist, 0});
    base::Writer w(rep);
    w.U32(1);
    EncodeDevice(w, cfg_.dev);
    // One interface: class, subclass, protocol, padding.
    for (std::uint8_t v : {0xff, 0x00, 0x00, 0x00}) w.U8(v);
    if (auto st = base::WriteAll(*c_, rep); !st) return st;
    Log("devlist: sent 1 device");
    return {};
  }

  base::Status Commands() {
    for (;;) {
      std::uint8_t b[kCmdLen];
      if (auto st = ReadFull(b); !st) return st;
      Cmd c = DecodeCmd(b);
      base::Status st;
      if (c.command() == kCmdSubmit) {
        st = Submit(c);
      } else if (c.command() == kCmdUnlink) {
        st = Unlink(c);
      } else {
        return base::Failf("unknown command {}", c.command());
      }
      if (!st) return st;
    }
  }

  base::Status Submit(Cmd& c) {
    const std::uint32_t seq = c.seqnum(), dir = c.direction(), len = c.arg(1), npackets = c.arg(3);
    if (npackets != 0 && npackets != 0xffffffffu) {
      return base::Failf("seq {}: isochronous submits ({} packets) are not served", seq, npackets);
    }
    if (len > kMaxTransfer) return base::Failf("seq {}: transfer length {} out of range", seq, len);
    if (dir != kDirIn && dir != kDirOut) return base::Failf("seq {}: direction {} unknown", seq, dir);
    std::int32_t status = 0;
    std::uint32_t actual = len;
    if (dir == kDirOut) {
      base::Bytes data(len);
      if (auto st = ReadFull(data); !st) return st;
      if (auto at = PatternMismatch(seq, data)) {
        Log(fmt::format("seq {}: OUT byte {} differs from the pattern", seq, *at));
        status = kStatusBadData;
        actual = 0;
      }
    }
    if (c.devid() != cfg_.dev.DevID()) {
      status = kStatusNoDevice;
      actual = 0;
    }
    Log(fmt::format("submit seq {} {} ep {} len {}: status {}", seq, dir == kDirIn ? "in" : "out", c.ep(),
                    len, status));
    Cmd r;
    r.command() = kRetSubmit;
    r.seqnum() = seq;
    r.arg(0) = static_cast<std::uint32_t>(status);
    r.arg(1) = actual;
    r.arg(3) = npackets;
    base::Bytes out = EncodeCmd(r);
    if (dir == kDirIn && actual > 0) {
      base::Bytes data = Pattern(seq, actual);
      if (cfg_.mode == Mode::kCorrupt) data.back() ^= 0x01;
      out.insert(out.end(), data.begin(), data.end());
    }
    return base::WriteAll(*c_, out);
  }

  base::Status Unlink(Cmd& c) {
    Log(fmt::format("unlink seq {} of seq {}: status 0", c.seqnum(), c.arg(0)));
    Cmd r;
    r.command() = kRetUnlink;
    r.seqnum() = c.seqnum();
    return base::WriteAll(*c_, EncodeCmd(r));
  }

  const Config& cfg_;
  net::TcpConnPtr c_;
  std::string peer_;
};

constexpr char kUsage[] =
    "usage: usbip_stub_server [--listen HOST:PORT] [--busid BUSID] [--mode serve|refuse|mute|corrupt]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  std::string busid = "1-2", mode = "serve";
  base::FlagSet fs("usbip_stub_server");
  fs.SetUsage(kUsage);
  fs.NoArguments();
  fs.String("listen", &cfg.listen);
  fs.String("busid", &busid);
  fs.String("mode", &mode);
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  if (mode == "serve") {
    cfg.mode = Mode::kServe;
  } else if (mode == "refuse") {
    cfg.mode = Mode::kRefuse;
  } else if (mode == "mute") {
    cfg.mode = Mode::kMute;
  } else if (mode == "corrupt") {
    cfg.mode = Mode::kCorrupt;
  } else {
    return Usage();
  }
  if (busid.empty() || busid.size() >= kBusIDLen) return Usage();
  cfg.dev = MakeDevice(busid);

  auto l = net::Listen(cfg.listen);
  if (!l) {
    std::fprintf(stderr, "usbip_stub_server: %s\n", l.error().Text().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*l)->Addr().c_str());
  std::fflush(stdout);

  struct Worker {
    std::atomic<bool> done{false};
    std::jthread t;
  };
  std::list<Worker> workers;
  for (;;) {
    auto c = (*l)->Accept();
    if (!c) {
      base::Logf("usbip_stub_server: accept: {}", c.error());
      // Not a return: the workers' threads may still be blocked in reads.
      std::exit(1);
    }
    // Finished connections are joined here, so the list stays as long as
    // the connections that are open.
    workers.remove_if([](Worker& w) { return w.done.load(); });
    Worker& w = workers.emplace_back();
    w.t = std::jthread([&cfg, &w, conn = *c] {
      Conn(cfg, conn).Run();
      w.done = true;
    });
  }
}
