#include "shop/providers.h"

#include <gtest/gtest.h>

#include "base/pipe.h"
#include "diag/scan.h"
#include "j2534rpc/j2534_defs.h"
#include "j2534rpc/rpc.h"

namespace vantrel::shop {
namespace {

using devices::LocalDevice;
using devices::obdID;
using devices::Provider;

// A provider whose answers a test sets; counts what it was asked.
class fakeProvider final : public Provider {
 public:
  base::Result<std::vector<LocalDevice>> list;
  base::Result<base::StreamPtr> openResult = base::Fail(base::Error("fake: cannot open"));
  std::vector<std::string> opened;

  base::Result<std::vector<LocalDevice>> ListOBD() override { return list; }
  base::Result<base::StreamPtr> OpenJ2534(const std::string& local) override {
    opened.push_back("j2534:" + local);
    return openResult;
  }
  base::Result<base::StreamPtr> OpenOBD(const std::string& local) override {
    opened.push_back("obd:" + local);
    return openResult;
  }
};

TEST(MultiProvider, ListKeepsWhatWorked) {
  auto helper = std::make_shared<fakeProvider>();
  helper->list = base::Fail(base::Error("helper: cannot list"));
  auto practice = std::make_shared<PracticeProvider>();
  MultiProvider both({helper, practice});
  auto l = both.ListOBD();
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].ID, "o-b1a44a99b5c5");
  EXPECT_EQ((*l)[0].Name,
            "Carro de pr\xc3\xa1"
            "ctica (simulado)");
  EXPECT_EQ((*l)[0].Local, "practice");

  // Nothing listed: the first member's error.
  auto other = std::make_shared<fakeProvider>();
  other->list = base::Fail(base::Error("other: down"));
  MultiProvider none({helper, other});
  auto e = none.ListOBD();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "helper: cannot list");

  // Empty lists and no errors: an empty list.
  auto empty = std::make_shared<fakeProvider>();
  empty->list = std::vector<LocalDevice>{};
  auto r = MultiProvider({empty}).ListOBD();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(MultiProvider, OpenRules) {
  auto a = std::make_shared<fakeProvider>();
  auto b = std::make_shared<fakeProvider>();
  b->openResult = base::Fail(base::Error("b: busy"));

  // "practice" without a practice member goes to the others, in order; the
  // last failure is returned.
  MultiProvider noPractice({a, b});
  auto r = noPractice.OpenOBD("practice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "b: busy");
  EXPECT_EQ(a->opened, std::vector<std::string>{"obd:practice"});
  EXPECT_EQ(b->opened, std::vector<std::string>{"obd:practice"});

  // The first success wins.
  auto [x, y] = base::Pipe();
  a->openResult = x;
  a->opened.clear();
  b->opened.clear();
  auto ok = noPractice.OpenJ2534("vci-1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, x);
  EXPECT_TRUE(b->opened.empty());

  // Only practice members: another handle gets "unexpected EOF".
  MultiProvider onlyPractice({std::make_shared<PracticeProvider>()});
  auto none = onlyPractice.OpenOBD("vci-1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrUnexpectedEOF));

  // "practice" with a practice member never asks the others.
  a->opened.clear();
  MultiProvider mixed({a, std::make_shared<PracticeProvider>()});
  auto s = mixed.OpenOBD("practice");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(a->opened.empty());
  (void)(*s)->Close();
}

TEST(PracticeProvider, QuickScanThroughTheBusStream) {
  PracticeProvider p;
  auto s = p.OpenOBD("practice");
  ASSERT_TRUE(s) << s.error().Text();
  passthruBus bus(*s);
  auto r = diag::Scan(bus);
  bus.Close();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->VIN, "1FTFW1E51NFA00001");
  EXPECT_FALSE(r->Modules.empty());
}

// The server pushes the battery voltage of an open device on its own: the
// first battery frame after the open shows the provider's setting.
TEST(PracticeProvider, J2534StreamUsesTheVoltsSetting) {
  for (double volts : {0.0, 11.2}) {
    PracticeProvider p(volts);
    auto s = p.OpenJ2534("practice");
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(j2534rpc::WriteFrame(**s, j2534::rpc::kOpen, 1, {}));
    std::optional<std::uint32_t> mv;
    for (int i = 0; i < 10 && !mv; ++i) {
      auto f = j2534rpc::ReadFrame(**s);
      ASSERT_TRUE(f) << f.error().Text();
      if (f->Type == j2534::rpc::kBattery) mv = j2534rpc::NewDec(f->Payload).U32();
    }
    ASSERT_TRUE(mv);
    EXPECT_EQ(*mv, volts > 0 ? 11200u : 12400u) << volts;
    (void)(*s)->Close();
  }
}

TEST(PracticeProvider, DestructionEndsOpenStreams) {
  base::StreamPtr kept;
  {
    PracticeProvider p;
    auto s = p.OpenOBD("practice");
    ASSERT_TRUE(s);
    kept = *s;
  }  // the serving task is stopped and joined here, although `kept` is open
  std::uint8_t b[1];
  auto r = kept->Read(b);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vantrel::shop
