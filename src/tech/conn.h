// The technician's connection to one shop device: ask the portal for a
// link, wait for the shop's answer, build the link (the technician
// initiates, the shop computer's key is pinned), and keep it alive; then,
// by the device's mode, read the car once (quick scan), attach the shop's
// USB device through USB/IP, or show the shop's screen. Ending says goodbye
// to the shop, undoes what was set up and tells the portal.
//
// A technician has at most two connections: the device connection ("obd"
// and "usb") and the screen connection (tech::Side keeps both).
//
// Life: "waiting" -> "connecting" -> "connected" -> "ended" or "error";
// the last two are final. stop runs once, whoever calls it first.
//
// Locks: the side's lock is taken before `mu`; no network or portal call
// is made under either, and neither is held across a call to the engine.
// Tasks: `run` is an engine task that holds the connection; every other
// task of the connection (goodbye listener, quick scan, USB forwarding,
// bridged library connections, the stop after a goodbye) is in `tasks`,
// which `run` stops and joins on its way out, so the connection is never
// destroyed by one of its own tasks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/stream.h"
#include "base/tasks.h"
#include "diag/scan.h"
#include "gate/gate.h"
#include "host/engine.h"
#include "j2534rpc/facts.h"
#include "link/link.h"
#include "net/tcp.h"
#include "portal/portal.h"
#include "record/recorder.h"
#include "resilient/resilient.h"
#include "tech/screen_viewer.h"
#include "tech/view.h"

namespace vantrel::tech {

struct Options;
struct TestOptions;
class virtualScanner;

// The programming gate of one connection (a field named gate hides the
// package's name inside techConn).
using ProgrammingGate = ::vantrel::gate::Gate;

// What a connection is given by its side.
struct connDeps {
  host::Engine& engine;
  const Options& opt;
  const TestOptions& testing;
  // Opened when an "obd" connection is up.
  virtualScanner& scanner;
};

class techConn {
 public:
  techConn(connDeps deps, const portal::RemoteDevice& d, base::ContextPtr ctx);
  ~techConn();
  techConn(const techConn&) = delete;
  techConn& operator=(const techConn&) = delete;

  // The page's view of the connection; takes `mu` (the side's lock may be
  // held).
  connView view() VANTREL_EXCLUDES(mu);
  // The connection's life, on an engine task; joins the connection's tasks
  // before it returns.
  void run() VANTREL_EXCLUDES(mu);
  // Ends the connection with an error (unless it already ended).
  void fail(const std::string& message) VANTREL_EXCLUDES(mu);
  // Ends the connection once: listeners, USB attachment, goodbye, link,
  // portal. Called without the side's lock or `mu`.
  void stop(const std::string& reason) VANTREL_EXCLUDES(mu);
  // Records an answered ping.
  void notePing(base::Duration rtt) VANTREL_EXCLUDES(mu);
  linkStatsView linkStats() VANTREL_EXCLUDES(mu);
  // The status under `mu`.
  std::string statusNow() VANTREL_EXCLUDES(mu);
  std::shared_ptr<ScreenViewer> viewer() VANTREL_EXCLUDES(mu);
  // The link once it is made (null before, and after a failure to make it).
  std::shared_ptr<link::Link> linkNow() VANTREL_EXCLUDES(mu);
  // The recorder, or null before the first bridged library connection.
  std::shared_ptr<record::Recorder> recorder() VANTREL_EXCLUDES(mu);

  // --- For the library connections bridged over this link (bridge.cc) ---
  // A library connection begins: counted, and given the recording that
  // every bridged connection of this connection shares (made by the first
  // one; null when it could not be made). nullopt when the connection has
  // stopped: it would never close a recorder made for it.
  std::optional<std::shared_ptr<record::Recorder>> beginDriver() VANTREL_EXCLUDES(mu);
  // A library connection that began has ended (stop waits for these).
  void endDriver() VANTREL_EXCLUDES(mu);
  // What the traffic taught (thread-safe).
  j2534rpc::Facts& facts() { return facts_; }
  // The connection's own tasks, for a bridged connection's second
  // direction and the notices to the shop.
  base::TaskSet& tasks() { return tasks_; }
  // Tells the page that a field changed.
  void changed();
  void log(std::string_view line) { deps_.engine.Log(line); }

  // Immutable after construction.
  const std::string station, stationName, device, deviceName, mode;
  // The programming gate (thread-safe); its link statistics come from
  // linkStats.
  const std::shared_ptr<ProgrammingGate> gate;

 private:
  // Runs a change of fields under `mu`, then tells the page.
  void set(const std::function<void(techConn&)>& change) VANTREL_EXCLUDES(mu);
  void life() VANTREL_EXCLUDES(mu);
  void readScan() VANTREL_EXCLUDES(mu);
  void startUSB() VANTREL_EXCLUDES(mu);
  void startScreen() VANTREL_EXCLUDES(mu);
  void goodbyeListener() VANTREL_EXCLUDES(mu);
  void acceptInto(std::shared_ptr<net::TcpListener> ln, std::string service);

  const connDeps deps_;
  base::ContextPtr ctx_;

  base::Mutex mu;
  std::string status VANTREL_GUARDED_BY(mu) = "waiting";
  std::string errText VANTREL_GUARDED_BY(mu);
  std::string reqID VANTREL_GUARDED_BY(mu);
  base::TimePoint since VANTREL_GUARDED_BY(mu){};
  std::int64_t sinceMs VANTREL_GUARDED_BY(mu) = 0;
  base::Duration rtt VANTREL_GUARDED_BY(mu){};
  std::optional<diag::ScanResult> scan VANTREL_GUARDED_BY(mu);
  bool scanning VANTREL_GUARDED_BY(mu) = false;
  std::string j2534 VANTREL_GUARDED_BY(mu), j2534Err VANTREL_GUARDED_BY(mu);
  bool usbOn VANTREL_GUARDED_BY(mu) = false;
  std::string usbErr VANTREL_GUARDED_BY(mu);
  std::shared_ptr<link::Link> ms VANTREL_GUARDED_BY(mu);
  std::vector<std::shared_ptr<net::TcpListener>> listeners VANTREL_GUARDED_BY(mu);
  bool stopped VANTREL_GUARDED_BY(mu) = false;
  // Bridged library connections being served; told on `driversGone` as
  // each one ends.
  int drivers VANTREL_GUARDED_BY(mu) = 0;
  base::CondVar driversGone;
  j2534rpc::Facts facts_;
  // Made by the first bridged library connection, closed by stop once the
  // library connections have noted their end in it.
  std::shared_ptr<record::Recorder> rec VANTREL_GUARDED_BY(mu);
  std::deque<base::Duration> rtts VANTREL_GUARDED_BY(mu);
  base::TimePoint lastPing VANTREL_GUARDED_BY(mu){};
  // When the last silence (no answered ping for 5 s or more) ended; the
  // gate counts it as a cut.
  base::TimePoint silenceEnded VANTREL_GUARDED_BY(mu){};
  std::shared_ptr<ScreenViewer> screen VANTREL_GUARDED_BY(mu);
  std::string screenErr VANTREL_GUARDED_BY(mu);

  base::TaskSet tasks_;
};

}  // namespace vantrel::tech
