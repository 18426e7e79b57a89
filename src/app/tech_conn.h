// The technician's connection to one shop device: ask the portal for a
// link, wait for the shop's answer, build the link (the technician
// initiates, the shop computer's key is pinned), and keep it alive; then,
// by the device's mode, read the car once (quick scan), attach the shop's
// USB device through USB/IP, or show the shop's screen. Ending says goodbye
// to the shop, undoes what was set up and tells the portal.
//
// A technician has at most two connections: the device connection
// (App::conn, "obd" and "usb") and the screen connection (App::screenConn).
//
// Life: "waiting" -> "connecting" -> "connected" -> "ended" or "error";
// the last two are final. stop runs once, whoever calls it first.
//
// Locks: the engine lock is taken before `mu`; no network or portal call
// is made under either. Tasks: `run` is an engine task that holds the
// connection; every other task of the connection (goodbye listener, quick
// scan, USB forwarding, the stop after a goodbye) is in `tasks`, which
// `run` stops and joins on its way out, so the connection is never
// destroyed by one of its own tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state.h"
#include "base/context.h"
#include "base/stream.h"
#include "base/tasks.h"
#include "diag/scan.h"
#include "gate/gate.h"
#include "j2534rpc/facts.h"
#include "link/link.h"
#include "net/tcp.h"
#include "record/recorder.h"
#include "resilient/resilient.h"

namespace vantrel::app {

class App;

// The programming gate of one connection (a field named gate hides the
// package's name inside techConn).
using ProgrammingGate = ::vantrel::gate::Gate;

// One mouse or keyboard event for the shop's screen.
struct ScreenEvent {
  std::uint8_t Kind = 0;  // 1 move, 2 down, 3 up, 4 scroll, 5 keydown, 6 keyup, 7 text
  std::uint8_t Button = 0;
  std::int32_t Scroll = 0;
  std::uint32_t Key = 0;  // a Windows virtual-key code
  std::string Text;
  double X = 0, Y = 0;  // fractions of the picture's width and height
};

// The latest picture of the shop's screen as JPEG, with a version that
// changes whenever the picture does.
struct ScreenPicture {
  std::string JPEG;
  std::uint64_t Version = 0;
};

// The viewer on a "screen" stream: it reads pictures on a task of its own
// and sends input. Safe for use from several tasks.
class ScreenViewer {
 public:
  virtual ~ScreenViewer() = default;
  // nullopt until the picture size and its first tiles arrived.
  virtual base::Result<std::optional<ScreenPicture>> CurrentJPEG(int quality) = 0;
  virtual base::Status Send(const ScreenEvent& event) = 0;
  // The picture width; 0 until the picture size arrived.
  virtual int Width() = 0;
};

// Makes the viewer on an open "screen" stream.
using ScreenViewerFactory = std::function<base::Result<std::shared_ptr<ScreenViewer>>(base::StreamPtr)>;

// The statistics the programming gate judges a link by.
struct linkStatsView {
  base::Duration rtt{};      // average of the last answered pings; 0 without any
  base::TimePoint lastOK{};  // last answered ping
  base::TimePoint lastDrop{};
};

class techConn {
 public:
  techConn(App* app, const portal::RemoteDevice& d, base::ContextPtr ctx);
  ~techConn();
  techConn(const techConn&) = delete;
  techConn& operator=(const techConn&) = delete;

  // The page's view of the connection; takes `mu` (the engine lock may be
  // held).
  connView view();
  // Runs a change of fields under `mu`.
  void set(const std::function<void(techConn&)>& change);
  // The connection's life, on an engine task; joins the connection's tasks
  // before it returns.
  void run();
  // Ends the connection with an error (unless it already ended).
  void fail(const std::string& message);
  // Ends the connection once: listeners, USB attachment, goodbye, link,
  // portal. Called without the engine lock or `mu`.
  void stop(const std::string& reason);
  // Records an answered ping.
  void notePing(base::Duration rtt);
  linkStatsView linkStats();
  // The status under `mu`.
  std::string statusNow();
  std::shared_ptr<ScreenViewer> viewer();

  // --- Virtual scanner bridge (bridge.cc) ---
  // Bridges one pass-thru library connection (routed here by the engine)
  // over a "j2534" stream of this connection's link; closes it on every
  // way out.
  void serveDriver(net::TcpConnPtr c);
  // The refusal text for a frame the library sent (empty: let it through):
  // only programming messages of a PassThruWriteMsgs ask the gate.
  std::string checkWrite(std::uint8_t type, std::uint32_t id, base::ByteSpan payload);
  // The recorder, or null before the first bridged library connection.
  std::shared_ptr<record::Recorder> recorder();

  // Immutable after construction.
  App* const app;
  const std::string station, stationName, device, deviceName, mode;
  // The programming gate (thread-safe); its link statistics come from
  // linkStats.
  const std::shared_ptr<ProgrammingGate> gate;

 private:
  void life();
  void readScan();
  void startUSB();
  void startScreen();
  void goodbyeListener();
  void acceptInto(std::shared_ptr<net::TcpListener> ln, std::string service);
  std::shared_ptr<link::Link> linkNow();
  void changed();
  // Sends the shop a notice when programming was held back for the
  // battery (on a task of the connection).
  void tellShopAboutBattery();

  base::ContextPtr ctx_;

  std::mutex mu;
  std::string status = "waiting";
  std::string errText;
  std::string reqID;
  base::TimePoint since{};
  std::int64_t sinceMs = 0;
  base::Duration rtt{};
  std::optional<diag::ScanResult> scan;
  bool scanning = false;
  std::string j2534, j2534Err;
  bool usbOn = false;
  std::string usbErr;
  std::shared_ptr<link::Link> ms;
  std::vector<std::shared_ptr<net::TcpListener>> listeners;
  bool stopped = false;
  // Bridged library connections being served; told on `driversGone` as
  // each one ends.
  int drivers = 0;
  std::condition_variable driversGone;
  j2534rpc::Facts facts;
  // Made by the first bridged library connection, closed by stop once the
  // library connections have noted their end in it.
  std::shared_ptr<record::Recorder> rec;
  std::deque<base::Duration> rtts;
  base::TimePoint lastPing{};
  std::shared_ptr<ScreenViewer> screen;
  std::string screenErr;

  base::TaskSet tasks;
};

}  // namespace vantrel::app
