/*
 * Runs a CAN bus over a J2534 driver. OpenDevice finds the installed device, loads its library and
 * opens it; Connect then opens a raw CAN channel with a pass filter, and Send and Recv move single
 * frames over it. The driver calls go through onDriverThread, and the lambdas hand results back
 * through captured locals, so each call has to finish before those are read. The channel state and
 * the one message buffer are likewise touched there.
 */
#include "vci/j2534bus.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vantrel::vci {

namespace j = ::vantrel::j2534;

j2534Bus::~j2534Bus() { Close(); }

base::Result<std::shared_ptr<j2534Bus>> openBus(const driver* d) {
  std::uint32_t device = 0;
  std::optional<base::Error> err;
  onDriverThread([&] {
    auto st = static_cast<std::uint32_t>(d->PassThruOpen(nullptr, &device));
    if (st != 0) err = d->failure("PassThruOpen", st);
  });
  if (err) return base::Fail(*err);
  return std::make_shared<j2534Bus>(d, device);
}

base::Result<openedBus> OpenDevice(const std::string& id) {
  auto all = installedDevices();
  if (!all) return base::Fail(all.error());
  auto it = std::find_if(all->begin(), all->end(), [&](const regDevice& r) { return r.Dev.ID == id; });
  if (it == all->end()) return base::Fail(base::Error(std::string(kNotInstalled)));
  // Starts out as a failure just to have a value; the load on the driver thread overwrites it.
  base::Result<const driver*> d = base::Fail(base::Error("vci: not loaded"));
  onDriverThread([&] { d = loadDriver(it->library); });
  if (!d) return base::Fail(d.error());
  auto bus = openBus(*d);
  if (!bus) return base::Fail(bus.error());
  return openedBus{std::move(*bus), it->Dev.Name};
}

// Must already run on the driver thread; callers invoke it from inside their own lambda. The
// driver's status is dropped and the channel counts as gone either way.
void j2534Bus::disconnectOnThread() {
  if (!connected) return;
  (void)d->PassThruDisconnect(channel);
  connected = false;
}

void j2534Bus::Close() {
  if (closed) return;
  // Set first, so a second call, such as the destructor's after an explicit Close, does not close
  // the device again.
  closed = true;
  onDriverThread([&] {
    disconnectOnThread();
    (void)d->PassThruClose(device);
  });
}

base::Status j2534Bus::Connect(bool wantExt, int baud) {
  std::optional<base::Error> err;
  onDriverThread([&] {
    disconnectOnThread();
    const std::uint32_t flags = wantExt ? j::CAN_29BIT_ID : 0;
    std::uint32_t ch = 0;
    auto st = static_cast<std::uint32_t>(
        d->PassThruConnect(device, j::CAN, flags, static_cast<std::uint32_t>(baud), &ch));
    if (st != 0) {
      err = d->failure("PassThruConnect", st);
      return;
    }
    channel = ch;
    // Set before the filter is installed, because disconnectOnThread does nothing while it is
    // false: a filter failure below could not drop the new channel otherwise.
    connected = true;
    ext = wantExt;
    // Only diagnostic frames: the car's other traffic would bury the
    // answers.
    ::PASSTHRU_MSG mask{}, pattern{};
    for (auto* m : {&mask, &pattern}) {
      m->ProtocolID = j::CAN;
      m->TxFlags = flags;
      m->DataSize = 4;
    }
    // A frame passes when its identifier ANDed with the mask equals the pattern. Here that means
    // 0x600 to 0x7FF: 0x7E8 & 0x600 = 0x600 passes, 0x3E8 & 0x600 = 0x200 does not.
    const std::uint8_t mask11[4] = {0x00, 0x00, 0x06, 0x00}, pat11[4] = {0x00, 0x00, 0x06, 0x00};
    // The upper 13 bits must match and the low two bytes are free: 0x18DAF110 passes, as does any
    // other 0x18DAxxxx.
    const std::uint8_t mask29[4] = {0x1F, 0xFF, 0x00, 0x00}, pat29[4] = {0x18, 0xDA, 0x00, 0x00};
    std::memcpy(mask.Data, wantExt ? mask29 : mask11, 4);
    std::memcpy(pattern.Data, wantExt ? pat29 : pat11, 4);
    std::uint32_t filter = 0;
    st = static_cast<std::uint32_t>(
        d->PassThruStartMsgFilter(channel, j::PASS_FILTER, &mask, &pattern, nullptr, &filter));
    if (st != 0) {
      err = d->failure("PassThruStartMsgFilter", st);
      disconnectOnThread();
    }
  });
  if (err) return base::Fail(*err);
  return {};
}

base::Status j2534Bus::Disconnect() {
  onDriverThread([&] { disconnectOnThread(); });
  return {};
}

base::Status j2534Bus::Flush() {
  onDriverThread([&] {
    if (connected) (void)d->PassThruIoctl(channel, j::CLEAR_RX_BUFFER, nullptr, nullptr);
  });
  return {};
}

Time j2534Bus::Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

base::Status j2534Bus::Send(const Frame& f) {
  std::optional<base::Error> err;
  onDriverThread([&] {
    if (!connected) {
      err = base::Error("not connected to the car");
      return;
    }
    std::memset(msg.get(), 0, sizeof *msg);
    msg->ProtocolID = j::CAN;
    msg->TxFlags = f.Ext ? j::CAN_29BIT_ID : 0;
    // The identifier travels in the first four data bytes, high byte first: 0x7E0 becomes 00 00 07
    // E0.
    msg->Data[0] = static_cast<std::uint8_t>(f.ID >> 24);
    msg->Data[1] = static_cast<std::uint8_t>(f.ID >> 16);
    msg->Data[2] = static_cast<std::uint8_t>(f.ID >> 8);
    msg->Data[3] = static_cast<std::uint8_t>(f.ID);
    size_t n = std::min<size_t>(f.Data.size(), J2534_MAX_DATA - 4);
    if (n > 0) std::memcpy(msg->Data + 4, f.Data.data(), n);
    // The size counts the identifier too, so a frame with 8 data bytes has size 12.
    msg->DataSize = static_cast<std::uint32_t>(n + 4);
    std::uint32_t count = 1;
    auto st = static_cast<std::uint32_t>(d->PassThruWriteMsgs(channel, msg.get(), &count, 100));
    if (st != 0) err = d->failure("PassThruWriteMsgs", st);
  });
  if (err) return base::Fail(*err);
  return {};
}

base::Result<std::optional<Frame>> j2534Bus::Recv(Duration timeout) {
  using namespace std::chrono;
  bool isConnected = false;
  onDriverThread([&] { isConnected = connected; });
  if (!isConnected) {
    // Waits out the timeout as a silent bus would, so a caller polling in a loop does not spin.
    std::this_thread::sleep_for(timeout);
    return std::optional<Frame>{};
  }
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    std::optional<Frame> got;
    std::optional<base::Error> err;
    onDriverThread([&] {
      // Worked out anew on each turn, so skipped frames don't extend the wait: with a timeout of
      // 50 ms and an echo after 20, 30 remain. A negative rest is raised to 0 below, as the
      // unsigned cast would turn it into a huge timeout.
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      std::memset(msg.get(), 0, sizeof *msg);
      std::uint32_t n = 1;
      auto st = static_cast<std::uint32_t>(d->PassThruReadMsgs(
          channel, msg.get(), &n, static_cast<std::uint32_t>(std::max<long long>(left, 0))));
      // Both mean "nothing arrived", whatever the timeout.
      if (st == j::ERR_TIMEOUT || st == j::ERR_BUFFER_EMPTY || (st == 0 && n == 0)) return;
      if (st != 0) {
        err = d->failure("PassThruReadMsgs", st);
        return;
      }
      if (msg->RxStatus & j::TX_MSG_TYPE) return;  // the echo of a frame sent
      // Four identifier bytes and 0 to 8 data bytes; other sizes are skipped and the loop reads
      // on.
      if (msg->DataSize < 4 || msg->DataSize > 12) return;
      Frame f;
      f.ID = ((std::uint32_t{msg->Data[0]} << 24) | (std::uint32_t{msg->Data[1]} << 16) |
              (std::uint32_t{msg->Data[2]} << 8) | msg->Data[3]) &
             0x1FFFFFFF;
      // On a channel opened for 29-bit identifiers each frame counts as extended, even if the
      // driver leaves the flag out.
      f.Ext = (msg->RxStatus & j::CAN_29BIT_ID) != 0 || ext;
      f.Data.assign(msg->Data + 4, msg->Data + msg->DataSize);
      got = std::move(f);
    });
    if (err) return base::Fail(*err);
    if (got) return got;
    // Tested after the read, so even a zero timeout asks the driver once.
    if (steady_clock::now() >= deadline) return std::optional<Frame>{};
    std::this_thread::sleep_for(milliseconds(2));
  }
}

base::Result<double> j2534Bus::Volts() {
  std::uint32_t mv = 0;
  std::optional<base::Error> err;
  onDriverThread([&] {
    // Asks the device, not the channel, so no Connect is needed first. The answer is in
    // millivolts: 12600 becomes 12.6.
    auto st = static_cast<std::uint32_t>(d->PassThruIoctl(device, j::READ_VBATT, nullptr, &mv));
    if (st != 0) err = d->failure("READ_VBATT", st);
  });
  if (err) return base::Fail(*err);
  return mv / 1000.0;
}

}  // namespace vantrel::vci
