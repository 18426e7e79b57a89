// The technician side of the engine: the shops' device list, the two
// connections a technician may have (the device connection for "obd" and
// "usb", the screen connection), the virtual scanner that the factory
// software's pass-thru library dials, and the screen viewer's picture
// stream and input for the page.
//
// Locks: `mu_` guards the list and the two slots; a connection's own lock
// is taken after it (the views). Neither is held across a call to the
// engine (host::Engine), the portal, or the stopping of a connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "devices/devices.h"
#include "host/engine.h"
#include "net/http_server.h"
#include "portal/portal.h"
#include "resilient/resilient.h"
#include "tech/screen_viewer.h"
#include "tech/view.h"

namespace vantrel::tech {

class techConn;
class virtualScanner;

struct Options {
  // USB sharing driver; absent: USB devices cannot be attached here.
  std::shared_ptr<devices::USBDriver> USB;
  // Where the virtual scanner listener listens.
  std::string J2534Addr;
  // USB/IP port used on this side.
  int USBPort = 0;
  // Makes the viewer on a "screen" stream. Absent: the screen connection
  // says that the shop's screen could not be opened.
  ScreenViewerFactory NewScreenViewer;
  // How long a link goes without an answered ping before it is given up;
  // zero: the link's own default (60 s).
  base::Duration LinkGiveUp{};
};

// Tests only; the program leaves them empty (zero: the defaults in the
// comments).
struct TestOptions {
  base::Duration AnswerWait{};    // 95 s for the shop's answer
  base::Duration StatusEvery{};   // 1.5 s between status polls
  base::Duration FirstContact{};  // 60 s for the first answered ping
  base::Duration PingEvery{};     // 2 s between keep-alive pings
  base::Duration ScanWait{};      // 90 s for the quick scan's result
  // A wrapper around the relay redialer of the connections' links.
  std::function<resilient::Redialer(resilient::Redialer relay)> Redial;
  // Called after a connection's fields changed (without any lock held).
  std::function<void()> Changed;
};

class Side {
 public:
  Side(host::Engine& engine, Options options, TestOptions testing);
  // Ends the virtual scanner's tasks; the connections are the engine's to
  // stop first (Close).
  ~Side();
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // Refreshes the shops' device list from the portal, at most every 2 s
  // unless forced.
  void RefreshRemote(bool force) VANTREL_EXCLUDES(mu_);
  // Asks the portal for a link to one device of the list; the connection
  // runs on an engine task. Errors are the texts the page shows.
  base::Status Connect(const std::string& station, const std::string& id) VANTREL_EXCLUDES(mu_);
  // Ends the device connection, or with "screen" the screen connection.
  void Disconnect(const std::string& mode) VANTREL_EXCLUDES(mu_);
  // Drops the connections that ended or failed.
  void Dismiss() VANTREL_EXCLUDES(mu_);
  // The technician's note for going on with a low battery.
  base::Status GateNote(const std::string& note) VANTREL_EXCLUDES(mu_);
  // One event of the page for the shop's screen.
  base::Status ScreenInput(const Json& body) VANTREL_EXCLUDES(mu_);
  // The picture stream "/api/screen/stream" (the access checks are done).
  void ScreenStream(net::HttpRequest& r, net::HttpResponseWriter& w) VANTREL_EXCLUDES(mu_);

  // A connection is waiting, connecting or connected.
  bool Busy() VANTREL_EXCLUDES(mu_);
  // Stops the device connection and then the screen connection with an
  // empty reason, and drops them (sign-out, role change).
  void StopAll() VANTREL_EXCLUDES(mu_);
  // Close: the virtual scanner's listener closes for good, the connections
  // stop, and library connections still waiting for their hello end.
  void Close() VANTREL_EXCLUDES(mu_);

  // Ends the tasks of the library connections (the engine, before it waits
  // for its own tasks at the end).
  void StopLibraryConnections();

  // The technician's part of the page's state record.
  View Views() VANTREL_EXCLUDES(mu_);
  // The device connection's link statistics (zero without one).
  linkStatsView LinkStats() VANTREL_EXCLUDES(mu_);

 private:
  std::shared_ptr<techConn> deviceConn() VANTREL_EXCLUDES(mu_);
  std::shared_ptr<ScreenViewer> screenViewer() VANTREL_EXCLUDES(mu_);

  host::Engine& engine_;
  const Options opt_;
  const TestOptions testing_;

  base::Mutex mu_;
  std::vector<portal::RemoteDevice> remote_ VANTREL_GUARDED_BY(mu_);
  std::optional<base::TimePoint> remoteAt_ VANTREL_GUARDED_BY(mu_);
  std::string remoteErr_ VANTREL_GUARDED_BY(mu_);
  std::shared_ptr<techConn> conn_ VANTREL_GUARDED_BY(mu_);
  std::shared_ptr<techConn> screenConn_ VANTREL_GUARDED_BY(mu_);
  // Declared last: its tasks (library connections routed to the device
  // connection) end before anything above goes.
  std::unique_ptr<virtualScanner> scanner_;
};

}  // namespace vantrel::tech
