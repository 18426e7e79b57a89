/*
 * Carries J2534 requests over one loopback TCP connection and brings back their replies. Open
 * greets the desktop program with the key, publishes the socket, starts the reader thread and then
 * sends the remote open through Call. From then on only the reader receives: it hands the awaited
 * reply to the waiting Call and puts received messages into the slot of their channel, both under
 * the state lock and announced through the condition variable. Call sends on its caller's thread
 * and sleeps until its reply, the reader's end or the deadline. Teardown undoes all of it, after
 * which Open may run again.
 */
#include "transport.h"

#include <cstring>

namespace vantrel::j2534dll {

namespace {

constexpr const char* kLost = "Vantrel: se perdio la conexion con el taller";
constexpr const char* kOpenFirst = "Abre Vantrel y conectate a un taller primero";

// Reads one whole frame; false on a failed read or a length out of range.
bool readFrame(os::Socket& s, wire::Frame* f) {
  auto read = [&s](std::uint8_t* p, std::size_t n) { return s.RecvAll(p, n); };
  return wire::ReadFrame(read, *f) == wire::FrameRead::kOk;
}

// Header and payload go out in two sends, so two threads must not be in here on one socket: Call
// holds the call lock, and Open uses a socket nobody else knows yet.
bool sendFrame(os::Socket& s, std::uint8_t type, std::uint32_t id, const std::vector<std::uint8_t>& payload) {
  std::uint8_t h[wire::kHeaderSize];
  wire::PutHeader(h, type, id, payload.size());
  if (!s.SendAll(h, sizeof h)) return false;
  return payload.empty() || s.SendAll(payload.data(), payload.size());
}

// Waits until the socket has something to read, at most ms by every clock
// (the socket's own time-out counts by one clock only); false when the time
// ran out.
bool waitReadable(os::Socket& s, std::uint32_t ms) {
  os::Deadline by(ms);
  for (;;) {
    // The socket is asked before the deadline is checked, and a wait that returns early by its own
    // clock just goes round again with what is left.
    if (s.WaitReadable(by.LeftMs())) return true;
    if (by.Passed()) return false;
  }
}

// Takes the messages of a received-messages frame into the channel's queue.
void queueMessages(State& st, std::uint32_t channel, const std::vector<std::uint8_t>& payload)
    VANTREL_REQUIRES(st.mu) {
  Slot* slot = st.Find(channel);
  // While a clear is pending, arriving messages are dropped, because they belong to the buffer
  // being cleared; readerLoop ends this when the clear's reply arrives.
  if (!slot || slot->clearPending) return;
  wire::Reader c(payload.data(), payload.size());
  std::uint32_t count = c.U32();
  for (std::uint32_t i = 0; i < count && c.Ok(); i++) {
    PASSTHRU_MSG m;
    if (!TakeMsg(c, &m)) break;
    // A full queue loses its oldest message, not the new one: with 8192 waiting, the next one
    // pushes out the first and marks the overflow.
    if (slot->queue.size() >= kMaxQueued) {
      slot->queue.pop_front();
      slot->overflow = true;
    }
    slot->queue.push_back(m);
  }
}

void readerLoop(State& st) VANTREL_EXCLUDES(st.mu) {
  os::Socket* sock;
  {
    os::Lock l(st.mu);
    sock = st.socket;
  }
  wire::Frame f;
  for (;;) {
    if (!readFrame(*sock, &f)) return;
    os::Lock l(st.mu);
    if (wire::IsReply(f.Type)) {
      // This runs for each reply, awaited or not: a clear whose Call has already given up is still
      // lifted by its late reply.
      for (Slot& s : st.slots) {
        if (s.inUse && s.clearPending && s.clearID == f.ID) s.clearPending = false;
      }
      // A reply that comes after its Call timed out finds awaited at 0 or at a newer ID and is
      // dropped.
      if (st.awaited != 0 && f.ID == st.awaited && !st.replyReady) {
        st.reply.swap(f.Payload);
        st.replyReady = true;
      }
      st.cv.NotifyAll();
    } else if (f.Type == wire::kRxMsgs) {
      queueMessages(st, f.ID, f.Payload);
      st.cv.NotifyAll();
    }
    f.Payload.clear();
  }
}

// The reader thread's entry; it ends when the socket does.
void readerMain(void* arg) {
  State& st = *static_cast<State*>(arg);
  try {
    readerLoop(st);
  } catch (...) {
    // Out of memory: the connection ends like a failed read.
  }
  // Flag and wake-up let a Call in progress fail at once instead of sitting out its timeout.
  os::Lock l(st.mu);
  st.readerEnded = true;
  st.cv.NotifyAll();
}

}  // namespace

Slot* State::Find(std::uint32_t channel) {
  for (Slot& s : slots) {
    if (s.inUse && s.channel == channel) return &s;
  }
  return nullptr;
}

std::uint32_t WriteWaitMs(const Limits& l, std::uint32_t timeout) {
  // The sum is made in 64 bits because a timeout of 0xFFFFFFFF would wrap in 32. With the default
  // limits, 1000 gives 31000, and 70000 gives 100000, which is cut to 90000.
  std::uint64_t wait = static_cast<std::uint64_t>(timeout) + l.writeMarginMs;
  return wait < l.writeCapMs ? static_cast<std::uint32_t>(wait) : l.writeCapMs;
}

void SetLastError(std::string_view text) {
  State& st = St();
  os::Lock l(st.errLock);
  std::size_t n = text.size() < wire::kMaxText ? text.size() : wire::kMaxText;
  std::memcpy(st.lastError, text.data(), n);
  st.lastError[n] = '\0';
}

void CopyLastError(char* out) {
  State& st = St();
  os::Lock l(st.errLock);
  // Copies the whole 80-byte array whatever the text's length, so out must have room for 80 bytes.
  std::memcpy(out, st.lastError, sizeof st.lastError);
  out[79] = '\0';
}

// ---------------------------------------------------------------------------

namespace {

wire::MsgHead headOf(const PASSTHRU_MSG& m) {
  // The order is that of MsgHead, with ExtraDataIndex before DataSize; PASSTHRU_MSG has these two
  // the other way round.
  return {m.ProtocolID, m.RxStatus, m.TxFlags, m.Timestamp, m.ExtraDataIndex, m.DataSize};
}

}  // namespace

void PutMsg(wire::Writer& w, const PASSTHRU_MSG& m) { w.Msg(headOf(m), m.Data); }

void PutOptMsg(wire::Writer& w, const PASSTHRU_MSG* m) {
  if (!m) {
    w.OptMsg(nullptr, nullptr);
    return;
  }
  wire::MsgHead h = headOf(*m);
  w.OptMsg(&h, m->Data);
}

bool TakeMsg(wire::Reader& r, PASSTHRU_MSG* m) {
  std::memset(m, 0, sizeof *m);
  wire::MsgHead h;
  const std::uint8_t* data = nullptr;
  if (!r.Msg(&h, &data)) return false;
  m->ProtocolID = h.ProtocolID;
  m->RxStatus = h.RxStatus;
  m->TxFlags = h.TxFlags;
  m->Timestamp = h.Timestamp;
  m->ExtraDataIndex = h.ExtraDataIndex;
  m->DataSize = h.DataSize;
  if (h.DataSize > 0) std::memcpy(m->Data, data, h.DataSize);
  return true;
}

// ---------------------------------------------------------------------------

void Call(State& st, std::uint8_t type, const Request* req, std::uint32_t timeoutMs, CallResult* out,
          Hook hook, void* hookArg) {
  out->replied = false;
  // Checked before any lock or ID is taken, so an oversized request leaves the connection
  // untouched.
  if (req && req->Overflowed()) {
    SetLastError("Vantrel: mensaje demasiado grande");
    out->status = ERR_FAILED;
    return;
  }
  static const std::vector<std::uint8_t> kEmpty;
  const std::vector<std::uint8_t>& payload = req ? req->Bytes() : kEmpty;

  // Held until the function returns, the wait for the reply included; this is what keeps a second
  // request from replacing awaited.
  os::Lock call(st.callLock);
  os::Socket* sock = nullptr;
  std::uint32_t id = 0;
  bool connected;
  {
    os::Lock l(st.mu);
    connected = st.connected && !st.readerEnded && st.socket;
    if (connected) {
      if (++st.counter == 0) st.counter = 1;  // 0 means "no call awaited"
      id = st.counter;
      // Set before the request is sent, since the reader may see the reply before sendFrame even
      // returns.
      st.awaited = id;
      st.replyReady = false;
      st.reply.clear();
      // The hook can tie the ID to a slot before a reply to it can exist. It runs with the state
      // lock held, so it must not take that lock again.
      if (hook) hook(st, id, hookArg);
      sock = st.socket;
    }
  }
  if (!connected) {
    SetLastError(kLost);
    out->status = ERR_DEVICE_NOT_CONNECTED;
    return;
  }
  // The teardown frees the socket only under the call lock, which this
  // call holds.
  if (!sendFrame(*sock, type, id, payload)) {
    {
      os::Lock l(st.mu);
      st.awaited = 0;
    }
    SetLastError(kLost);
    out->status = ERR_DEVICE_NOT_CONNECTED;
    return;
  }

  // The time starts after the send, so time spent sending does not count against timeoutMs.
  os::Deadline by(timeoutMs);
  bool ready = false;
  bool ended = false;
  {
    os::Lock l(st.mu);
    for (;;) {
      // Tested before readerEnded and the deadline, so a reply that arrived just before the link
      // broke or the time ran out still counts.
      if (st.replyReady) {
        ready = true;
        out->payload.swap(st.reply);
        break;
      }
      if (st.readerEnded) {
        ended = true;
        break;
      }
      if (by.Passed()) break;
      st.cv.WaitFor(st.mu, by.LeftMs());
    }
    st.awaited = 0;
    st.replyReady = false;
    st.reply.clear();
  }

  if (!ready) {
    SetLastError(ended ? kLost : "Vantrel: el taller no contesto a tiempo");
    out->status = ended ? ERR_DEVICE_NOT_CONNECTED : ERR_FAILED;
    out->unanswered = !ended;
    return;
  }
  wire::Reader c(out->payload.data(), out->payload.size());
  std::uint32_t code = c.U32();
  std::string_view text = c.Str();
  if (!c.Ok()) {
    SetLastError("Vantrel: respuesta danada");
    out->status = ERR_FAILED;
    return;
  }
  out->replied = true;
  out->status = static_cast<std::int32_t>(code);
  // The reader is copied after code and text are consumed, so the caller starts at the first field
  // of the specific reply.
  out->fields = c;
  if (code != 0) SetLastError(text.empty() ? "Vantrel: el escaner del taller dio un error" : text);
}

void WaitOut(State& st, const os::Deadline& by) {
  // Notifications meant for other waiters also wake this one; the loop goes back to waiting until
  // the deadline itself has passed.
  os::Lock l(st.mu);
  while (!by.Passed()) st.cv.WaitFor(st.mu, by.LeftMs());
}

void Teardown(State& st) {
  os::Socket* sock;
  {
    os::Lock l(st.mu);
    sock = st.socket;
  }
  // Wakes a reader blocked in a receive; without it the Join below would wait in vain on an idle
  // connection.
  if (sock) sock->ShutdownBoth();
  bool readerGone = true;
  if (st.reader.Started()) readerGone = st.reader.Join(5000);
  {
    // A call still sending holds the call lock; it ends at once now that
    // the socket is shut down.
    os::Lock call(st.callLock);
    os::Lock l(st.mu);
    // A reader that did not end may still read the socket: keep it then.
    if (readerGone) delete st.socket;
    st.socket = nullptr;
    for (Slot& s : st.slots) s.Reset();
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<std::uint8_t>().swap(st.reply);
    st.replyReady = false;
    st.connected = false;
    st.readerEnded = false;
    st.awaited = 0;
    st.cv.NotifyAll();
  }
}

std::int32_t Open(State& st, std::uint32_t* pDeviceID) {
  if (!pDeviceID) {
    SetLastError("pDeviceID nulo");
    return ERR_NULL_PARAMETER;
  }
  // Held to the end, so two threads cannot both find connected false and each set up a connection.
  os::Lock open(st.openLock);
  bool connected, net;
  {
    os::Lock l(st.mu);
    // The reader's end does not reset connected; Teardown does. After a lost link, Open therefore
    // answers ERR_DEVICE_IN_USE until the connection is torn down.
    connected = st.connected;
    if (!connected && !st.netStarted) st.netStarted = os::NetStart();
    net = st.netStarted;
  }
  if (connected) {
    SetLastError("Vantrel ya esta abierto en este programa");
    return ERR_DEVICE_IN_USE;
  }
  if (!net) {
    SetLastError("Vantrel: no hay red");
    return ERR_FAILED;
  }

  std::string key;
  if (!os::ReadKeyFile(255, &key)) {
    SetLastError(kOpenFirst);
    return ERR_DEVICE_NOT_CONNECTED;
  }
  while (!key.empty() && (key.back() == '\r' || key.back() == '\n' || key.back() == ' ')) key.pop_back();
  // Trailing line ends and spaces are gone by now, so a file holding nothing else counts as having
  // no key.
  if (key.empty()) {
    SetLastError(kOpenFirst);
    return ERR_DEVICE_NOT_CONNECTED;
  }

  os::Socket* sock = os::Socket::ConnectLoopback(wire::kDefaultPort);
  if (!sock) {
    SetLastError(kOpenFirst);
    return ERR_DEVICE_NOT_CONNECTED;
  }
  wire::Writer hello;
  hello.U32(wire::kVersion).StrWhole(key);

  wire::Frame reply;
  // No reader thread exists yet, so the reply is read right here. The receive time-out covers a
  // frame that stops halfway, and is set back to 0 because the reader must later be able to wait
  // for frames without limit.
  bool got = sendFrame(*sock, wire::kHello, 0, hello.Bytes()) && waitReadable(*sock, st.limits.helloMs) &&
             sock->SetRecvTimeout(st.limits.helloMs) && readFrame(*sock, &reply) && sock->SetRecvTimeout(0);
  if (!got || reply.Type != wire::kHelloReply) {
    delete sock;
    SetLastError("Vantrel no contesto; abrelo de nuevo");
    return ERR_DEVICE_NOT_CONNECTED;
  }
  wire::Reader c(reply.Payload.data(), reply.Payload.size());
  std::uint32_t code = c.U32();
  std::string_view text = c.Str();
  if (!c.Ok()) {
    delete sock;
    SetLastError("Vantrel no acepto la conexion");
    return ERR_FAILED;
  }
  if (code != 0) {
    delete sock;
    SetLastError(text.empty() ? "Vantrel no acepto la conexion" : text);
    return static_cast<std::int32_t>(code);
  }

  {
    // The socket must be in the state before the thread starts, as readerLoop fetches it once at
    // its beginning.
    os::Lock l(st.mu);
    st.socket = sock;
    st.connected = true;
    st.readerEnded = false;
    st.counter = 0;
  }
  if (!st.reader.Start(readerMain, &st)) {
    Teardown(st);
    SetLastError("Vantrel: no se pudo iniciar");
    return ERR_FAILED;
  }

  CallResult r;
  Call(st, wire::kOpen, nullptr, st.limits.openMs, &r);
  if (r.status != 0) {
    // Teardown leaves the last error alone, so the text stored by Call survives for the
    // application.
    Teardown(st);
    return r.status;
  }
  // A successful reply too short to hold an ID gives device 0 rather than an error.
  std::uint32_t dev = r.fields.Left() >= 4 ? r.fields.U32() : 0;
  {
    os::Lock l(st.mu);
    st.deviceID = dev;
  }
  *pDeviceID = dev;
  SetLastError("");
  return STATUS_NOERROR;
}

}  // namespace vantrel::j2534dll
