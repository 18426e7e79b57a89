/*
 * Carries the library's calls to the desktop program over one loopback connection. Open sends the
 * key in a hello, publishes the socket in the shared State and starts a reader thread; from then
 * on that thread does the receiving, handing replies to the waiting Call and queueing received
 * messages per channel. Call sends one request at a time and sleeps on the condition variable
 * until its reply, the reader's end or the timeout. callLock is taken before mu, and Teardown
 * shuts the socket down before it waits for either the reader or a running call.
 */
#include "transport.h"

#include <cstring>
#include <new>

namespace vantrel::j2534dll {

namespace {

constexpr const char* kLost = "Vantrel: se perdio la conexion con el taller";
constexpr const char* kOpenFirst = "Abre Vantrel y conectate a un taller primero";

// Numbers travel with the high byte first: 0x00000102 becomes 00 00 01 02.
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Reads one whole frame; false on a failed read or a length out of range.
bool readFrame(os::Socket& s, std::uint8_t* type, std::uint32_t* id, std::vector<std::uint8_t>* payload) {
  std::uint8_t h[9];
  if (!s.RecvAll(h, 4)) return false;
  std::uint32_t len = get32(h);
  // The length counts the type, the id and the payload but not itself, so 12 means 7 payload
  // bytes. Checking it before the resize keeps a damaged length from asking for a huge buffer.
  if (len < kMinFrameLength || len > kMaxFrameLength) return false;
  if (!s.RecvAll(h + 4, 5)) return false;
  *type = h[4];
  *id = get32(h + 5);
  payload->resize(len - 5);
  return payload->empty() || s.RecvAll(payload->data(), payload->size());
}

// Header and payload are two sends, so callers must not overlap: Call holds callLock, and Open
// sends its hello before the socket is published.
bool sendFrame(os::Socket& s, std::uint8_t type, std::uint32_t id, const std::vector<std::uint8_t>& payload) {
  std::uint8_t h[9];
  put32(h, static_cast<std::uint32_t>(payload.size() + 5));
  h[4] = type;
  put32(h + 5, id);
  if (!s.SendAll(h, sizeof h)) return false;
  return payload.empty() || s.SendAll(payload.data(), payload.size());
}

// Takes the messages of a received-messages frame into the channel's queue.
void queueMessages(State& st, std::uint32_t channel, const std::vector<std::uint8_t>& payload) {
  Slot* slot = st.Find(channel);
  // While a clear awaits its reply, arriving messages count as old and are discarded, as are those
  // for an unknown channel. The caller holds st.mu.
  if (!slot || slot->clearPending) return;
  Cursor c(payload.data(), payload.size());
  std::uint32_t count = c.U32();
  for (std::uint32_t i = 0; i < count && !c.Damaged(); i++) {
    PASSTHRU_MSG m;
    if (!c.Msg(&m)) break;
    // A full queue loses its oldest message, and overflow records the loss.
    if (slot->queue.size() >= kMaxQueued) {
      slot->queue.pop_front();
      slot->overflow = true;
    }
    slot->queue.push_back(m);
  }
}

void readerLoop(State& st) {
  os::Socket* sock;
  {
    os::Lock l(st.mu);
    // Read once, because the socket stays the same for the reader's whole life; Teardown deletes
    // it only after the reader has ended.
    sock = st.socket;
  }
  std::vector<std::uint8_t> payload;
  for (;;) {
    std::uint8_t type;
    std::uint32_t id;
    if (!readFrame(*sock, &type, &id, &payload)) return;
    // Locked only after a whole frame is in, so a read that blocks doesn't hold up the callers.
    os::Lock l(st.mu);
    if (type >= 0x80 && type <= 0xBF) {
      // Done for any reply with the matching id, even if its call has already timed out; otherwise
      // the channel would go on discarding messages.
      for (Slot& s : st.slots) {
        if (s.inUse && s.clearPending && s.clearID == id) s.clearPending = false;
      }
      // A late reply to a call that gave up has another id than awaited, and a second reply to the
      // same call finds replyReady set; both are ignored.
      if (st.awaited != 0 && id == st.awaited && !st.replyReady) {
        st.reply.swap(payload);
        st.replyReady = true;
      }
      st.cv.NotifyAll();
    } else if (type == kRxMsgs) {
      queueMessages(st, id, payload);
      st.cv.NotifyAll();
    }
    payload.clear();
  }
}

void readerMain(void* arg) {
  State& st = *static_cast<State*>(arg);
  // An exception that left the thread function would end the host program. Every way out leads to
  // readerEnded below, without which a waiting Call would sleep until its timeout.
  try {
    readerLoop(st);
  } catch (...) {
    // Out of memory: the connection ends like a failed read.
  }
  os::Lock l(st.mu);
  st.readerEnded = true;
  st.cv.NotifyAll();
}

// Widened before multiplying: 30000 ms is 30000000000 ns, which doesn't fit in 32 bits.
std::uint64_t msToNs(std::uint32_t ms) { return static_cast<std::uint64_t>(ms) * 1000000u; }

}  // namespace

// Call with st.mu held, and use the returned pointer only while holding it, since the slots change
// under that lock.
Slot* State::Find(std::uint32_t channel) {
  for (Slot& s : slots) {
    if (s.inUse && s.channel == channel) return &s;
  }
  return nullptr;
}

State& St() {
  // Thread-safe on first use; never destroyed (nothing runs at unload).
  static State* st = new State();
  return *st;
}

void SetLastError(std::string_view text) {
  State& st = St();
  os::Lock l(st.errLock);
  // Longer text is cut at kMaxText bytes, which leaves room for the terminator.
  std::size_t n = text.size() < kMaxText ? text.size() : kMaxText;
  std::memcpy(st.lastError, text.data(), n);
  st.lastError[n] = '\0';
}

void CopyLastError(char* out) {
  State& st = St();
  os::Lock l(st.errLock);
  // Copies the whole array however short the text is, so out needs room for all of st.lastError
  // and at least 80 bytes.
  std::memcpy(out, st.lastError, sizeof st.lastError);
  out[79] = '\0';
}

// ---------------------------------------------------------------------------

bool ReqBuf::room(std::size_t n) {
  if (overflow_) return false;
  // Written as a subtraction so that a huge n can't wrap around. Once set, overflow_ makes every
  // later append do nothing, so callers can chain appends and check once at the end.
  if (n > kMaxPayload - b_.size()) {
    overflow_ = true;
    return false;
  }
  return true;
}

ReqBuf& ReqBuf::Bytes(const std::uint8_t* p, std::size_t n) {
  if (!room(n)) return *this;
  // A failed allocation is reported as an overflow, so no exception leaves the builder.
  try {
    b_.insert(b_.end(), p, p + n);
  } catch (const std::bad_alloc&) {
    overflow_ = true;
  }
  return *this;
}

ReqBuf& ReqBuf::U8(std::uint8_t v) { return Bytes(&v, 1); }

ReqBuf& ReqBuf::U32(std::uint32_t v) {
  std::uint8_t b[4];
  put32(b, v);
  return Bytes(b, 4);
}

ReqBuf& ReqBuf::Blob(const std::uint8_t* p, std::uint32_t n) {
  U32(n);
  return Bytes(p, n);
}

ReqBuf& ReqBuf::Msg(const PASSTHRU_MSG& m) {
  // DataSize comes from the caller and is checked before that many bytes are read from Data.
  if (m.DataSize > J2534_MAX_DATA) {
    overflow_ = true;
    return *this;
  }
  U32(m.ProtocolID).U32(m.RxStatus).U32(m.TxFlags).U32(m.Timestamp).U32(m.ExtraDataIndex).U32(m.DataSize);
  return Bytes(m.Data, m.DataSize);
}

ReqBuf& ReqBuf::OptMsg(const PASSTHRU_MSG* m) {
  // One byte tells whether a message follows: 0 for none, 1 before the message itself.
  if (!m) return U8(0);
  U8(1);
  return Msg(*m);
}

const std::uint8_t* Cursor::Take(std::size_t n) {
  // pos_ never passes n_, so the subtraction can't wrap. After one failed read every later one
  // fails too and the number readers return 0, which lets callers decode several fields and test
  // Damaged() once.
  if (damaged_ || n > n_ - pos_) {
    damaged_ = true;
    return nullptr;
  }
  const std::uint8_t* p = p_ + pos_;
  pos_ += n;
  return p;
}

std::uint16_t Cursor::U16() {
  const std::uint8_t* p = Take(2);
  return p ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : 0;
}

std::uint32_t Cursor::U32() {
  const std::uint8_t* p = Take(4);
  return p ? get32(p) : 0;
}

std::string Cursor::Str() {
  std::uint16_t n = U16();
  const std::uint8_t* p = Take(n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

bool Cursor::Msg(PASSTHRU_MSG* m) {
  std::memset(m, 0, sizeof *m);
  m->ProtocolID = U32();
  m->RxStatus = U32();
  m->TxFlags = U32();
  m->Timestamp = U32();
  m->ExtraDataIndex = U32();
  std::uint32_t len = U32();
  if (damaged_) return false;
  // Bounds the copy into the fixed Data array; a larger length marks the whole payload as damaged.
  if (len > J2534_MAX_DATA) {
    damaged_ = true;
    return false;
  }
  const std::uint8_t* p = Take(len);
  if (!p) return false;
  m->DataSize = len;
  std::memcpy(m->Data, p, len);
  return true;
}

// ---------------------------------------------------------------------------

void Call(std::uint8_t type, const ReqBuf* req, std::uint32_t timeoutMs, CallResult* out, Hook hook,
          void* hookArg) {
  State& st = St();
  out->replied = false;
  if (req && req->Overflowed()) {
    SetLastError("Vantrel: mensaje demasiado grande");
    out->status = ERR_FAILED;
    return;
  }
  static const std::vector<std::uint8_t> kEmpty;
  const std::vector<std::uint8_t>& payload = req ? req->Data() : kEmpty;

  // One call at a time from here to the end, since State has room for a single awaited id and
  // reply.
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
      // Set before the request is sent, so even an immediate reply finds its id awaited. The hook
      // also runs before the send and under st.mu, so what it stores is in place when the reader
      // handles the reply.
      st.awaited = id;
      st.replyReady = false;
      st.reply.clear();
      if (hook) hook(id, hookArg);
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

  std::uint64_t start = os::NowNs();
  std::uint64_t limit = msToNs(timeoutMs);
  bool ready = false;
  bool ended = false;
  {
    os::Lock l(st.mu);
    for (;;) {
      // Tested before readerEnded, so a reply that came just before the connection ended still
      // counts.
      if (st.replyReady) {
        ready = true;
        out->payload.swap(st.reply);
        break;
      }
      if (st.readerEnded) {
        ended = true;
        break;
      }
      std::uint64_t spent = os::NowNs() - start;
      if (spent >= limit) break;
      // Rounded up to whole milliseconds: 1500000 ns left waits 2 ms, and a last fraction waits 1
      // ms instead of spinning with 0. Wake-ups for other frames come back here with less time
      // left.
      std::uint64_t leftMs = (limit - spent + 999999) / 1000000;
      st.cv.WaitFor(st.mu, static_cast<std::uint32_t>(leftMs));
    }
    // From now on the reader ignores a late reply to this call.
    st.awaited = 0;
    st.replyReady = false;
    st.reply.clear();
  }

  if (!ready) {
    SetLastError(ended ? kLost : "Vantrel: el taller no contesto a tiempo");
    out->status = ended ? ERR_DEVICE_NOT_CONNECTED : ERR_FAILED;
    return;
  }
  Cursor c(out->payload.data(), out->payload.size());
  std::uint32_t code = c.U32();
  std::string text = c.Str();
  if (c.Damaged()) {
    SetLastError("Vantrel: respuesta danada");
    out->status = ERR_FAILED;
    return;
  }
  out->replied = true;
  out->status = static_cast<std::int32_t>(code);
  // The cursor stands after code and text and points into out->payload, so the fields can be read
  // only while that buffer is unchanged.
  out->fields = c;
  if (code != 0) SetLastError(text.empty() ? "Vantrel: el escaner del taller dio un error" : text);
}

void Teardown() {
  State& st = St();
  os::Socket* sock;
  {
    os::Lock l(st.mu);
    sock = st.socket;
  }
  // Wakes a reader blocked in a read and fails a send in progress. It has to come before the join
  // and before callLock, or both could wait on a silent peer.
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
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<std::uint8_t>().swap(st.reply);
    st.replyReady = false;
    st.connected = false;
    st.readerEnded = false;
    st.awaited = 0;
    st.cv.NotifyAll();
  }
}

std::int32_t Open(std::uint32_t* pDeviceID) {
  State& st = St();
  if (!pDeviceID) {
    SetLastError("pDeviceID nulo");
    return ERR_NULL_PARAMETER;
  }
  // Held until Open returns, so two threads can't both find the library closed and connect twice.
  os::Lock open(st.openLock);
  bool connected, net;
  {
    os::Lock l(st.mu);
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
  if (key.empty()) {
    SetLastError(kOpenFirst);
    return ERR_DEVICE_NOT_CONNECTED;
  }

  os::Socket* sock = os::Socket::ConnectLoopback(kPort);
  if (!sock) {
    SetLastError(kOpenFirst);
    return ERR_DEVICE_NOT_CONNECTED;
  }
  // The hello is a 32-bit 1, a 16-bit key length and the key, so a key of 32 bytes makes 38 bytes.
  std::vector<std::uint8_t> hello(6 + key.size());
  put32(hello.data(), 1);
  hello[4] = static_cast<std::uint8_t>(key.size() >> 8);
  hello[5] = static_cast<std::uint8_t>(key.size());
  std::memcpy(hello.data() + 6, key.data(), key.size());

  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> reply;
  // The receive timeout covers the hello alone. Left in place, it would look like a failed read to
  // the reader thread and end an idle connection.
  bool got = sendFrame(*sock, kHello, 0, hello) && sock->SetRecvTimeout(10000) &&
             readFrame(*sock, &type, &id, &reply) && sock->SetRecvTimeout(0);
  if (!got || type != kHelloReply) {
    delete sock;
    SetLastError("Vantrel no contesto; abrelo de nuevo");
    return ERR_DEVICE_NOT_CONNECTED;
  }
  Cursor c(reply.data(), reply.size());
  std::uint32_t code = c.U32();
  std::string text = c.Str();
  if (c.Damaged()) {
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
    // Published before the reader starts, because readerLoop fetches st.socket once at its
    // beginning.
    os::Lock l(st.mu);
    st.socket = sock;
    st.connected = true;
    st.readerEnded = false;
    st.counter = 0;
  }
  if (!st.reader.Start(readerMain, &st)) {
    // Teardown comes first because it resets the state just published and frees the socket.
    Teardown();
    SetLastError("Vantrel: no se pudo iniciar");
    return ERR_FAILED;
  }

  CallResult r;
  Call(0x02, nullptr, 30000, &r);
  // Call has already set the error text and Teardown doesn't touch it, so the caller can still
  // read the cause.
  if (r.status != 0) {
    Teardown();
    return r.status;
  }
  // A successful reply without a device id is accepted, and the id is then 0.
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
