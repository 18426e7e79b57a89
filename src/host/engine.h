// What the engine lends its two sides (the shop side and the technician
// side): the portal and the signed-in session, this computer's keys and
// preferences, the relay address, the log, background tasks and the stop
// signal. A side never sees the engine itself, only this.
//
// Every operation takes the engine's lock itself and only for its own
// reads and writes; none calls back into a side. So a side may call any of
// them from any of its tasks, but never while it holds a lock of its own
// that the engine's calls into the side take (the sides' rule: snapshot
// what you need from here first, then take your own lock).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "host/prefs.h"
#include "portal/api.h"
#include "securechan/identity.h"

namespace vantrel::host {

class Engine {
 public:
  virtual ~Engine() = default;

  virtual portal::API& Portal() = 0;
  // The signed-in portal session; empty while signed out.
  virtual std::string Session() = 0;
  // The portal rejected the session: the engine signs the user out.
  virtual void SessionExpired() = 0;
  // A copy of the preferences; Update changes them under the engine's lock
  // and saves them (a failed save is logged, the change stays for this
  // run).
  virtual prefs Prefs() = 0;
  virtual void UpdatePrefs(const std::function<void(prefs&)>& change) = 0;

  // This computer's identity key and its public half (64 hex digits).
  virtual const securechan::PrivateKey& PrivateKey() const = 0;
  virtual const std::string& PublicKey() const = 0;
  // The dial address for a relay host the portal named.
  virtual std::string RelayAddr(const std::string& host) const = 0;
  // The folder of this computer's files.
  virtual const std::string& DataDir() const = 0;

  // One line of the diagnostic log (finished text, no time prefix).
  virtual void Log(std::string_view line) const = 0;
  template <typename... A>
  void Logf(fmt::format_string<A...> f, A&&... args) const {
    Log(fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
  }

  // Runs fn as a background task of the engine, or fails when no thread
  // can be started. The engine waits for every task before it goes, so a
  // task may use its side (which the engine owns) without holding it.
  virtual base::Status Spawn(std::function<void()> fn) = 0;
  // Done when the engine stops.
  virtual const base::ContextPtr& Context() const = 0;
};

}  // namespace vantrel::host
