// The virtual scanner's engine end: the key of this run (the file
// "j2534.key" in the data folder, which the pass-thru library reads on
// every open), the loopback listener the library dials, and the routing of
// each library connection to the technician's live "obd" connection.
//
// Locks: `mu_` guards the key and the listener; it is never held across
// network I/O or a call to a connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/tasks.h"
#include "host/engine.h"
#include "net/tcp.h"

namespace vantrel::tech {

class techConn;

class virtualScanner {
 public:
  // `current` gives the device connection a library connection is routed
  // to (null when there is none).
  virtualScanner(host::Engine& engine, std::string addr, std::function<std::shared_ptr<techConn>()> current);
  ~virtualScanner();
  virtualScanner(const virtualScanner&) = delete;
  virtualScanner& operator=(const virtualScanner&) = delete;

  // The key that the pass-thru library must present, made (and written to
  // "j2534.key", 0600) on first use; a failure stores nothing.
  base::Result<std::string> Key() VANTREL_EXCLUDES(mu_);
  // Opens the listener once and returns its bound address; the errors are
  // the texts the page shows.
  base::Result<std::string> Ensure() VANTREL_EXCLUDES(mu_);
  // No listener from here on; the open one closes.
  void CloseListener() VANTREL_EXCLUDES(mu_);
  // Ends the accept loop and every library connection's task (those
  // bridged over a link end with it; those waiting for a hello are closed).
  void StopTasks();

 private:
  // Accepts library connections until the listener is closed; each one is
  // routed on a task of its own.
  void acceptDrivers(std::shared_ptr<net::TcpListener> ln);
  // Serves the library with the live "obd" device connection, or refuses
  // it at hello.
  void routeDriver(net::TcpConnPtr c);

  host::Engine& engine_;
  const std::string wantAddr_;
  const std::function<std::shared_ptr<techConn>()> current_;

  base::Mutex mu_;
  std::string key_ VANTREL_GUARDED_BY(mu_);
  std::shared_ptr<net::TcpListener> ln_ VANTREL_GUARDED_BY(mu_);
  std::string addr_ VANTREL_GUARDED_BY(mu_);
  bool closing_ VANTREL_GUARDED_BY(mu_) = false;
  // The accept loop and one task per library connection (stopped by
  // closing the listener or the connection). Declared last, so that they
  // end before any field they use goes.
  base::TaskSet tasks_;
};

}  // namespace vantrel::tech
