/*
 * Offers a simulated car as if it were a plugged-in device, and joins several device providers
 * into one. Opening the practice device creates an in-memory pipe: a task in the provider's task
 * set serves the simulator on the far end while the caller gets the near end. The joined provider
 * merges the members' OBD lists and passes an open request to them in turn. The bus at the end
 * forwards its calls to a client, and closing it closes the stream.
 */
#include "shop/providers.h"

#include <algorithm>
#include <chrono>

#include "base/pipe.h"
#include "j2534rpc/server.h"
#include "vci/simcar.h"
#include "vci/simj2534.h"

namespace vantrel::shop {

using devices::LocalDevice;
using devices::obdID;

namespace {
// Ties the listed practice device to the routing in MultiProvider::open, which compares against
// this same text.
constexpr std::string_view kPracticeHandle = "practice";
}  // namespace

// ---- PracticeProvider ----------------------------------------------------

PracticeProvider::~PracticeProvider() { tasks_.StopAll(); }

base::Result<std::vector<LocalDevice>> PracticeProvider::ListOBD() {
  return std::vector<LocalDevice>{LocalDevice{obdID(kPracticeHandle),
                                              "Carro de pr\xc3\xa1"
                                              "ctica (simulado)",
                                              "obd", "Para probar sin carro \xc2\xb7 no es un carro real",
                                              std::string(kPracticeHandle)}};
}

namespace {
// Serves `serve` on the far end of a new pipe, on a task of the provider's
// own, and hands out the near end.
template <typename F>
base::Result<base::StreamPtr> servePipe(base::TaskSet& tasks, F serve) {
  auto [near, far] = base::Pipe();
  // Both callbacks hold the far end, so it outlives this function; the task closes it once serve
  // returns.
  auto st = tasks.Start(
      [far, serve = std::move(serve)] {
        serve(*far);
        (void)far->Close();
      },
      [far] { (void)far->Close(); });
  if (!st) {
    (void)near->Close();
    (void)far->Close();
    return base::Fail(st.error());
  }
  return near;
}
}  // namespace

base::Result<base::StreamPtr> PracticeProvider::OpenOBD(const std::string&) {
  return servePipe(tasks_, [](base::Stream& far) {
    auto car = vci::PracticeCar();
    (void)passthru::Serve(far, *car);
  });
}

base::Result<base::StreamPtr> PracticeProvider::OpenJ2534(const std::string&) {
  // Volts is copied when the stream is opened, so a later change affects only streams opened
  // afterwards.
  return servePipe(tasks_, [volts = Volts](base::Stream& far) {
    auto car = vci::PracticeCar();
    // Zero or a negative value keeps the simulator's own voltage.
    if (volts > 0) car->Voltage = volts;
    auto dev = vci::NewSimJ2534(car);
    (void)j2534rpc::Serve(far, *dev);
  });
}

// ---- MultiProvider -------------------------------------------------------

base::Result<std::vector<LocalDevice>> MultiProvider::ListOBD() {
  std::vector<LocalDevice> all;
  std::optional<base::Error> firstErr;
  for (auto& m : members_) {
    auto l = m->ListOBD();
    if (!l) {
      if (!firstErr) firstErr = l.error();
      continue;
    }
    all.insert(all.end(), l->begin(), l->end());
  }
  // A failing member does not hide the devices of the others: one error plus two devices gives the
  // two devices. Members that succeed with nothing to list give an empty list.
  if (all.empty() && firstErr) return base::Fail(*firstErr);
  return all;
}

template <typename F>
base::Result<base::StreamPtr> MultiProvider::open(const std::string& local, F&& how) {
  if (local == kPracticeHandle) {
    for (auto& m : members_) {
      if (dynamic_cast<PracticeProvider*>(m.get())) return how(*m);
    }
  }
  std::optional<base::Error> last;
  for (auto& m : members_) {
    // A real device that fails to open must not turn into the simulated car.
    if (dynamic_cast<PracticeProvider*>(m.get())) continue;
    auto s = how(*m);
    if (s) return s;
    last = s.error();
  }
  // With several failures the last member's error is reported, unlike ListOBD, which keeps the
  // first.
  if (last) return base::Fail(*last);
  return base::Fail(base::ErrUnexpectedEOF);
}

base::Result<base::StreamPtr> MultiProvider::OpenJ2534(const std::string& local) {
  return open(local, [&](devices::Provider& p) { return p.OpenJ2534(local); });
}

base::Result<base::StreamPtr> MultiProvider::OpenOBD(const std::string& local) {
  return open(local, [&](devices::Provider& p) { return p.OpenOBD(local); });
}

// ---- passthruBus ---------------------------------------------------------

void passthruBus::Close() { (void)rw->Close(); }
base::Status passthruBus::Connect(bool ext, int baud) { return c.Connect(ext, baud); }
base::Status passthruBus::Disconnect() {
  (void)c.Disconnect();
  return {};
}
base::Status passthruBus::Flush() {
  (void)c.Flush();
  return {};
}
vci::Time passthruBus::Now() {
  // The cast drops any precision finer than vci::Duration; this is wall-clock time and can jump
  // when the system clock is set.
  return std::chrono::time_point_cast<vci::Duration>(std::chrono::system_clock::now());
}
base::Result<std::optional<vci::Frame>> passthruBus::Recv(vci::Duration timeout) { return c.Recv(timeout); }
base::Status passthruBus::Send(const vci::Frame& frame) { return c.Send(frame); }
base::Result<double> passthruBus::Volts() { return c.Volts(); }

}  // namespace vantrel::shop
