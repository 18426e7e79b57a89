// The station (announcements, requests, answers) and the local device list.
#include "shop/testing/shop_testing.h"

namespace vantrel::shop::testing {
namespace {

// The ID comes from obdID, as in helperDevices, while the plain local name goes last. Tests share
// and request the device by that ID, not by "tool1".
LocalDevice scanTool(const std::string& local = "tool1") {
  return {obdID(local), "Escáner " + local, "obd", "detalle", local};
}
// ID and bus id differ: "1-4" gives the ID "u-1-4", which SetShared takes, and the last field
// "1-4", which the driver's Prepare receives.
LocalDevice usbDevice(const std::string& busid = "1-4") {
  return {"u-" + busid, "Llave USB", "usb", "", busid};
}

class StationTest : public ShopFixture {
 protected:
  // Fills in the options before Start, which builds the Side from them. An empty `usb` leaves the
  // USB option unset and usb_ null, so only tests that pass USB devices may touch usb_.
  void StartWith(std::vector<LocalDevice> tools, std::vector<LocalDevice> usb = {}, bool screen = false) {
    provider_ = std::make_shared<fakeProvider>();
    provider_->list = std::move(tools);
    Opts().Devices = provider_;
    if (!usb.empty()) {
      usb_ = std::make_shared<fakeUSB>();
      usb_->list = std::move(usb);
      Opts().USB = usb_;
    }
    if (screen) {
      // A screen source that cannot be opened is enough here: the screen is still listed and can
      // be shared, and no test in this file starts a session on it.
      Opts().Screen = []() -> base::Result<devices::ScreenShare> { return base::Failf("screen: none here"); };
    }
    Start();
  }
  int Calls(const std::string& what) { return portal_->Calls(what); }
  // Gives the ids in the order of the view. Comparing the whole vector catches a request too many
  // as well as one missing.
  std::vector<std::string> Requests() {
    std::vector<std::string> ids;
    for (const auto& r : State().requests) ids.push_back(r.id);
    return ids;
  }

  // Kept beside the copies in the options so that a test can change what a source answers while
  // the side is running.
  std::shared_ptr<fakeProvider> provider_;
  std::shared_ptr<fakeUSB> usb_;
};

// A connected device is not enough for an announcement. With none shared and nothing announced
// before, a tick has nothing to withdraw either, so "stop" stays at 0 too.
TEST_F(StationTest, NothingSharedNeverAnnouncedCallsNoPortal) {
  StartWith({scanTool()});
  side_->Tick();
  EXPECT_EQ(Calls("station"), 0);
  EXPECT_EQ(Calls("stop"), 0);
  EXPECT_FALSE(State().announced);
}

TEST_F(StationTest, AnnouncesSharedDevicesAndWithdrawsWhenNoneIsLeft) {
  auto tool = scanTool();
  StartWith({tool, scanTool("tool2")});
  {
    // The side's background ticks use the portal from other threads, hence the lock. The block
    // gives it back before SetShared and Tick run.
    std::lock_guard lk(portal_->mu);
    portal_->relayHost = "relay.example:443";
  }
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  side_->Tick();
  ASSERT_TRUE(State().announced);
  {
    std::lock_guard lk(portal_->mu);
    ASSERT_FALSE(portal_->stations.empty());
    // SetShared starts a tick of its own beside the one called here, so there may be more than one
    // announcement; the last one is checked.
    const auto& offered = portal_->stations.back();
    ASSERT_EQ(offered.size(), 1u);  // only the shared one
    EXPECT_EQ(offered[0].id, tool.ID);
    EXPECT_EQ(offered[0].mode, "obd");
    EXPECT_FALSE(offered[0].busy);
  }
  EXPECT_EQ(State().relayHost, "relay.example:443");
  List({Request("r1", tool)});
  side_->Tick();
  EXPECT_EQ(Requests(), std::vector<std::string>{"r1"});

  // The last shared device goes: the next tick stops the station, and the
  // pending requests go with it.
  ASSERT_TRUE(side_->SetShared(tool.ID, false));
  side_->Tick();
  // At least one and not exactly one, because the tick that SetShared started may run beside this
  // one.
  EXPECT_GE(Calls("stop"), 1);
  EXPECT_FALSE(State().announced);
  EXPECT_TRUE(Requests().empty());
}

// A station counts as announced until the portal has accepted the stop. That kept state is what
// makes a later tick try again, although no device is shared any more.
TEST_F(StationTest, FailedStopIsTriedAgainOnTheNextTick) {
  auto tool = scanTool();
  StartWith({tool});
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  side_->Tick();
  ASSERT_TRUE(engine_->WaitTasks(10s));  // the tick that setShared started
  {
    std::lock_guard lk(portal_->mu);
    portal_->stopFail = base::Error("portal: HTTP 500");
  }
  ASSERT_TRUE(side_->SetShared(tool.ID, false));
  // The background tick has to end first. Otherwise its own "stop" could land after `before` is
  // read and spoil the exact count below.
  ASSERT_TRUE(engine_->WaitTasks(10s));
  side_->Tick();
  EXPECT_TRUE(State().announced);
  // The failed tries so far are not counted one by one; only the single further call after the
  // portal recovers matters.
  int before = Calls("stop");
  {
    std::lock_guard lk(portal_->mu);
    portal_->stopFail.reset();
  }
  side_->Tick();
  EXPECT_EQ(Calls("stop"), before + 1);
  EXPECT_FALSE(State().announced);
}

TEST_F(StationTest, PortalErrorsOfTheAnnouncement) {
  auto tool = scanTool();
  StartWith({tool});
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  ASSERT_TRUE(engine_->WaitTasks(10s));
  portal_->SetDown(true);
  side_->Tick();
  // The view joins a Spanish lead-in with the transport's own error text. The next announcement
  // that succeeds clears it.
  EXPECT_EQ(State().stationErr, "No hay conexión con el portal: dial tcp 127.0.0.1:9: connection refused");
  portal_->SetDown(false);
  side_->Tick();
  EXPECT_EQ(State().stationErr, "");

  // An expired session signs the user out (the engine's notice says so).
  {
    std::lock_guard lk(portal_->mu);
    // The portal now knows no session, so the one the engine signed in with is refused at the next
    // tick.
    portal_->sessions.clear();
  }
  side_->Tick();
  EXPECT_EQ(engine_->Expired(), 1);
  EXPECT_EQ(engine_->Session(), "");
}

// Automatic acceptance takes "obd" and "usb" requests, never "screen".
TEST_F(StationTest, AutomaticAcceptance) {
  auto tool = scanTool();
  auto usb = usbDevice();
  auto screen = devices::screenDevice();
  StartWith({tool}, {usb}, true);
  for (const auto& d : {tool, usb, screen}) ASSERT_TRUE(side_->SetShared(d.ID, true)) << d.ID;
  // Lets the ticks started by the three SetShared calls finish before any request is listed, so
  // that none of them meets a half-prepared setup.
  ASSERT_TRUE(engine_->WaitTasks(10s));
  engine_->UpdatePrefs([](host::prefs& p) { p.AutoAccept = true; });
  List({Request("r-obd", tool), Request("r-usb", usb), Request("r-screen", screen)});
  side_->Tick();
  // Automatic answers are sent by tasks and not within Tick, so they may still be on their way
  // when it returns.
  ASSERT_TRUE(WaitPortal([&] { return portal_->answers.size() >= 2; }));
  {
    std::lock_guard lk(portal_->mu);
    // A set, since the two answers may reach the portal in either order.
    std::set<std::pair<std::string, bool>> got(portal_->answers.begin(), portal_->answers.end());
    EXPECT_EQ(got, (std::set<std::pair<std::string, bool>>{{"r-obd", true}, {"r-usb", true}}));
  }
  // Each accepted session is announced busy by a tick of its own.
  ASSERT_TRUE(WaitPortal([&] {
    // Looks for one announcement with both accepted devices busy. The screen is shared too but has
    // no session, so the count is 2 of 3 devices.
    for (const auto& offered : portal_->stations) {
      int busy = 0;
      for (const auto& d : offered) busy += d.busy ? 1 : 0;
      if (busy == 2) return true;
    }
    return false;
  }));
  // The screen request waits for the user.
  EXPECT_EQ(Requests(), std::vector<std::string>{"r-screen"});
  EXPECT_NE(side_->Session(tool.ID), nullptr);
  EXPECT_NE(side_->Session(usb.ID), nullptr);
  EXPECT_EQ(side_->Session(screen.ID), nullptr);
  EXPECT_TRUE(side_->Busy());
}

// An automatic answer is tried once per request. After a refusal the request goes back to the view
// for the user, and seeing it listed again does not start another try.
TEST_F(StationTest, RequestListedAgainIsNotQueuedTwice) {
  auto tool = scanTool();
  StartWith({tool});
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  ASSERT_TRUE(engine_->WaitTasks(10s));
  engine_->UpdatePrefs([](host::prefs& p) { p.AutoAccept = true; });
  {
    std::lock_guard lk(portal_->mu);
    portal_->answerFail = base::Error("portal: HTTP 500");
  }
  List({Request("r1", tool)});
  side_->Tick();
  ASSERT_TRUE(engine_->WaitTasks(10s));  // the automatic answer, refused
  EXPECT_EQ(Calls("answer"), 1);
  // Refused answers make the request answerable again.
  EXPECT_EQ(Requests(), std::vector<std::string>{"r1"});
  side_->Tick();
  ASSERT_TRUE(engine_->WaitTasks(10s));
  // Still 1: the second tick found "r1" in the portal's list but did not take it for a new
  // request.
  EXPECT_EQ(Calls("answer"), 1);
}

// The cases run in order against one side and build on each other: the second "r2" fails because
// the first removed it, and "r1" comes last because its session makes the device busy.
TEST_F(StationTest, Answers) {
  auto tool = scanTool();
  auto other = scanTool("tool2");
  StartWith({tool, other});
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  List({Request("r1", tool),
        Request("r2", tool),
        Request("r3", other),
        {"r4", "o-000000000000", "Ya no", "obd", "Ana", techPub_, "room"}});
  side_->Tick();

  struct Case {
    const char* id;
    bool accept;
    std::string err;  // of the answer
    // `yes` is compared only when `sent` is true. For "r3" the user accepts, yet the portal hears
    // false.
    bool sent, yes;   // what the portal heard
  } cases[] = {
      {"nope", true, "Esa solicitud ya no está.", false, false},
      {"r3", true, "", true, false},  // not shared: refused, still a success
      {"r4", true, "", true, false},  // the device is gone
      {"r2", false, "", true, false},
      {"r2", false, "Esa solicitud ya no está.", false, false},  // answered already
      {"r1", true, "", true, true},
  };
  for (const auto& c : cases) {
    size_t before;
    {
      std::lock_guard lk(portal_->mu);
      // Shows whether this case reached the portal. The count runs 0 for "nope", then 1, 2 and 3
      // for "r3", "r4" and the first "r2", stays 3 for the second, and ends at 4 with "r1".
      before = portal_->answers.size();
    }
    auto st = side_->Answer(c.id, c.accept);
    EXPECT_EQ(st ? "" : st.error().Text(), c.err) << c.id;
    std::lock_guard lk(portal_->mu);
    ASSERT_EQ(portal_->answers.size(), before + (c.sent ? 1 : 0)) << c.id;
    if (c.sent) EXPECT_EQ(portal_->answers.back(), std::make_pair(std::string(c.id), c.yes)) << c.id;
  }
  EXPECT_NE(side_->Session(tool.ID), nullptr);

  // A second request for the busy device is refused, and the call succeeds.
  List({Request("r5", tool)});
  side_->Tick();
  ASSERT_TRUE(side_->Answer("r5", true));
  std::lock_guard lk(portal_->mu);
  EXPECT_EQ(portal_->answers.back(), std::make_pair(std::string("r5"), false));
  // The announcement lists the device as busy.
  ASSERT_FALSE(portal_->stations.empty());
  // The tick for "r5" ran after the session of "r1" began, so the last announcement already shows
  // it. Index 0 is the only shared device.
  EXPECT_TRUE(portal_->stations.back()[0].busy);
}

TEST_F(StationTest, RacingAnswersLetOneThrough) {
  auto tool = scanTool();
  StartWith({tool});
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  List({Request("r1", tool)});
  side_->Tick();
  std::atomic<int> ok{0};
  {
    // The threads are joined when the vector goes at the end of the block, so both counts below
    // are final.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] {
        // Even numbers accept and odd ones refuse, so either kind may win. The seven losers must
        // fail before they call the portal.
        if (side_->Answer("r1", i % 2 == 0)) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Calls("answer"), 1);
}

// A failed answer must not use up the request: the portal's text reaches the caller, the request
// stays in the view, and the same call works once the portal takes it.
TEST_F(StationTest, RefusedAnswerCanBeGivenAgain) {
  auto tool = scanTool();
  StartWith({tool});
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  List({Request("r1", tool)});
  side_->Tick();
  {
    std::lock_guard lk(portal_->mu);
    portal_->answerFail = base::Error("Solicitud vencida.");
  }
  auto st = side_->Answer("r1", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Solicitud vencida.");
  EXPECT_EQ(Requests(), std::vector<std::string>{"r1"});
  {
    std::lock_guard lk(portal_->mu);
    portal_->answerFail.reset();
  }
  EXPECT_TRUE(side_->Answer("r1", false));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(StationTest, TechnicianKeyThatDoesNotDecode) {
  auto tool = scanTool();
  StartWith({tool});
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  auto r = Request("r1", tool);
  // "z" is not a hex digit, so the key fails at decoding, before any link could be made.
  r.tech_pubkey = "zz";
  List({r});
  side_->Tick();
  auto st = side_->Answer("r1", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("securechan: bad public key hex")) << st.error().Text();
  // The acceptance went to the portal; no session was made.
  std::lock_guard lk(portal_->mu);
  EXPECT_EQ(portal_->answers, (std::vector<std::pair<std::string, bool>>{{"r1", true}}));
  EXPECT_EQ(side_->Session(tool.ID), nullptr);
}

TEST_F(StationTest, RequestThePortalNoLongerListsLeavesTheView) {
  auto tool = scanTool();
  StartWith({tool});
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  List({Request("r1", tool), Request("r2", tool)});
  side_->Tick();
  EXPECT_EQ(Requests().size(), 2u);
  List({Request("r2", tool)});
  side_->Tick();
  EXPECT_EQ(Requests(), std::vector<std::string>{"r2"});
  // Once the portal drops a request, answering it fails just as for an unknown id.
  EXPECT_FALSE(side_->Answer("r1", true));
  side_->Kick(tool.ID);  // no session: nothing happens
  EXPECT_FALSE(side_->Busy());
}

// ---- Local devices ---------------------------------------------------------

TEST_F(StationTest, RefreshAsksTheSourcesAtMostEveryFiveSeconds) {
  StartWith({scanTool()});
  side_->RefreshLocal(false);
  side_->RefreshLocal(false);
  // The two unforced calls follow each other closely and share one listing. Passing true skips the
  // limit, so the count goes from 1 to 2.
  EXPECT_EQ(provider_->lists, 1);
  side_->RefreshLocal(true);
  EXPECT_EQ(provider_->lists, 2);
}

TEST_F(StationTest, RefreshKeepsWhatFailingSourcesListedBefore) {
  auto tool = scanTool();
  auto usb = usbDevice();
  StartWith({tool}, {usb}, true);
  side_->RefreshLocal(true);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& d : State().local) out.push_back(d.id);
    return out;
  };
  // Sorted by mode: scan tools, the screen, USB devices.
  EXPECT_EQ(ids(), (std::vector<std::string>{tool.ID, "p-pantalla", usb.ID}));

  struct Case {
    bool toolsFail, usbFail;
    std::string err;
  } cases[] = {
      {true, false, "No se pudo leer la lista de escáneres: helper: down"},
      {false, true, "No se pudo leer la lista de aparatos USB: usbipd: down"},
      {true, true, "No se pudo leer la lista de escáneres: helper: down"},  // one text per refresh
      {false, false, ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(provider_->mu);
      // The failing branch is spelled out as a Result so that the plain vector in the other branch
      // can convert to the same type.
      provider_->list = c.toolsFail ? base::Result<std::vector<LocalDevice>>(base::Failf("helper: down"))
                                    : std::vector<LocalDevice>{tool};
    }
    {
      std::lock_guard lk(usb_->mu);
      usb_->list = c.usbFail ? base::Result<std::vector<LocalDevice>>(base::Failf("usbipd: down"))
                             : std::vector<LocalDevice>{usb};
    }
    side_->RefreshLocal(true);
    // The list is the same in each case, even with both sources down, because a failed source
    // keeps its earlier entries. Only the error text changes, and the last case clears it.
    EXPECT_EQ(ids(), (std::vector<std::string>{tool.ID, "p-pantalla", usb.ID})) << c.err;
    EXPECT_EQ(State().localErr, c.err);
  }
}

// No Tick is called here, so the announcements awaited at the end can come only from the ticks
// that SetShared starts.
TEST_F(StationTest, SharingSwitch) {
  auto tool = scanTool();
  auto usb = usbDevice();
  StartWith({tool}, {usb});
  auto st = side_->SetShared("o-000000000000", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Ese aparato ya no está conectado a esta computadora.");

  usb_->prepareFail = base::Error("usbipd: bind failed");
  st = side_->SetShared(usb.ID, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "usbipd: bind failed");
  // The driver has to prepare the device before the preference is saved, so a failed bind leaves
  // it unshared.
  EXPECT_FALSE(host::isShared(engine_->Prefs(), usb.ID));
  usb_->prepareFail.reset();
  ASSERT_TRUE(side_->SetShared(usb.ID, true));
  EXPECT_TRUE(host::isShared(engine_->Prefs(), usb.ID));
  // One entry after two tries: the fake records a bus id only when Prepare succeeds.
  EXPECT_EQ(usb_->prepared, std::vector<std::string>{"1-4"});
  ASSERT_TRUE(side_->SetShared(tool.ID, true));
  auto v = State();
  ASSERT_EQ(v.local.size(), 2u);
  EXPECT_TRUE(v.local[0].shared && v.local[1].shared);
  // Each change is announced at once, by a tick of its own.
  ASSERT_TRUE(WaitPortal([&] { return portal_->stations.size() >= 2; }));
}

}  // namespace
}  // namespace vantrel::shop::testing
