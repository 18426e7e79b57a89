// j2534_client: a J2534 04.04 application driven line by line, for the
// end-to-end tests. It loads the library named on its command line and
// reads commands from standard input; each command prints one JSON line
// (flushed) with the call's status and, after a failure, the library's
// PassThruGetLastError text:
//
//   open             PassThruOpen
//   connect          PassThruConnect ISO15765 500000 and a flow-control
//                    filter for 7E0/7E8
//   write HEX        PassThruWriteMsgs of one ISO15765 message whose data is
//                    HEX (the 4-byte CAN identifier first), timeout 1000 ms;
//                    also prints "n", the count the library gave back
//   pending MS       reads with a Timeout of MS until a read fails: prints
//                    {"pending": true} as it starts, then the failing
//                    read's status and "ms", how long that read took (a
//                    read that finds messages is read again)
//   close            PassThruDisconnect (when connected) and PassThruClose
//
// The test drives it so that it can act between calls: wait for the
// engine's state, write a note, stop a program.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "j2534rpc/j2534_defs.h"
#include "vci/driver.h"

namespace {

namespace j = ::vantrel::j2534;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

std::optional<std::vector<std::uint8_t>> unhex(const std::string& s) {
  if (s.size() % 2 != 0 || s.size() / 2 > J2534_MAX_DATA) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

PASSTHRU_MSG message(const std::vector<std::uint8_t>& data) {
  PASSTHRU_MSG m{};
  m.ProtocolID = j::ISO15765;
  m.TxFlags = j::ISO15765_FRAME_PAD;
  m.DataSize = static_cast<std::uint32_t>(data.size());
  std::memcpy(m.Data, data.data(), data.size());
  return m;
}

class client {
 public:
  explicit client(const vantrel::vci::driver& a) : a_(a) {}

  json run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    json out;
    out["cmd"] = cmd;
    if (cmd == "open") {
      result(out, a_.PassThruOpen(nullptr, &dev_));
    } else if (cmd == "connect") {
      std::int32_t st = a_.PassThruConnect(dev_, j::ISO15765, 0, 500000, &ch_);
      if (st == 0) {
        channel_ = true;
        auto mask = message({0xFF, 0xFF, 0xFF, 0xFF});
        auto pattern = message({0x00, 0x00, 0x07, 0xE8});
        auto flow = message({0x00, 0x00, 0x07, 0xE0});
        std::uint32_t filter = 0;
        st = a_.PassThruStartMsgFilter(ch_, j::FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter);
      }
      result(out, st);
    } else if (cmd == "write") {
      auto data = unhex(arg);
      if (!data) {
        out["error"] = "bad hex";
        return out;
      }
      auto m = message(*data);
      std::uint32_t n = 1;
      result(out, a_.PassThruWriteMsgs(ch_, &m, &n, 1000));
      out["n"] = n;
    } else if (cmd == "pending") {
      std::uint32_t timeout = static_cast<std::uint32_t>(std::stoul(arg.empty() ? "0" : arg));
      print(json{{"pending", true}});
      for (;;) {
        PASSTHRU_MSG m{};
        std::uint32_t n = 1;
        auto start = Clock::now();
        std::int32_t st = a_.PassThruReadMsgs(ch_, &m, &n, timeout);
        if (st == 0) continue;
        result(out, st);
        out["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        break;
      }
    } else if (cmd == "close") {
      if (channel_) (void)a_.PassThruDisconnect(ch_);
      channel_ = false;
      result(out, a_.PassThruClose(dev_));
    } else {
      out["error"] = "unknown command";
    }
    return out;
  }

  static void print(const json& j) {
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }

 private:
  void result(json& out, std::int32_t st) {
    out["status"] = st;
    char buf[256] = {};
    if (st != 0 && a_.PassThruGetLastError(buf) == 0) {
      buf[sizeof buf - 1] = 0;
      out["lastError"] = std::string(buf);
    }
  }

  const vantrel::vci::driver& a_;
  std::uint32_t dev_ = 0;
  std::uint32_t ch_ = 0;
  bool channel_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: j2534_client LIBRARY < commands\n");
    return 2;
  }
  auto lib = vantrel::vci::bindDriver(argv[1]);
  if (!lib) {
    std::fprintf(stderr, "j2534_client: %s\n", lib.error().Text().c_str());
    return 3;
  }
  client c(*lib);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    client::print(c.run(line));
  }
  return 0;
}
