// The practice car: a simulated vehicle on a CAN bus. Nine modules answer
// OBD-II over ISO 15765-4, a few UDS services and the ISO-TP transport that
// carries them, so every road of the system can be tried without a car.
//
// A SimCar has no lock: its owner calls it from one task at a time. Only
// Gone may be set from anywhere, at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vci/bus.h"
#include "vci/isotp.h"

namespace vantrel::vci {

// A UDS trouble code: a letter P, C, B or U and four hexadecimal digits,
// optionally "-" and two hexadecimal digits of failure type ("B1342-11").
struct SimCode {
  std::string Code;
  std::uint8_t Status = 0;  // the UDS DTC status byte
};

// OBD codes of a module that answers functional OBD requests.
struct SimOBD {
  std::vector<std::string> Stored;     // mode 03
  std::vector<std::string> Pending;    // mode 07
  std::vector<std::string> Permanent;  // mode 0A
};

struct SimModule {
  std::uint32_t Request = 0;  // 11-bit physical request identifier
  std::uint32_t Answer = 0;   // 11-bit answer identifier
  std::vector<SimCode> Codes;
  bool Refuses = false;  // ReadDTCInformation gets negative response 0x11
  bool Busy = false;     // response pending (0x78) before ReadDTCInformation
  std::optional<SimOBD> OBD;
};

// What the engine module took of programming downloads, as a flashing tool
// drives them: the programming session (10 02), request download (34),
// transfer data (36) with its block sequence counter, transfer exit (37).
// The car stores nothing but these counts; ReadDataByIdentifier FD 10 on
// the engine module reads the first four back over the bus.
struct SimDownload {
  std::uint32_t Blocks = 0;   // blocks stored, each once
  std::uint32_t Bytes = 0;    // data bytes stored
  std::uint32_t Repeats = 0;  // the last block sent again: answered, not stored again
  std::uint32_t Refused = 0;  // blocks with a wrong counter (7F 36 73)
  std::uint32_t Done = 0;     // downloads ended by transfer exit
  // Every counter of a block that was stored, in order.
  std::vector<std::uint8_t> Counters;
};

class SimCar final : public Bus {
 public:
  SimCar();

  // Settings; change them before use.
  std::string VIN;
  double Voltage = 0;
  bool Ext = false;  // the modules use 29-bit identifiers
  int Baud = 0;
  std::vector<SimModule> Modules;  // in answer order; the first is the engine ECU
  Duration Pace{0};                // real delay before each single frame is handled

  // Every frame handed to Send, in order; never trimmed.
  std::vector<Frame> Sent;
  // When set the car behaves as an interface device that stopped answering.
  std::atomic<bool> Gone{false};

  void Close() override;
  base::Status Connect(bool ext, int baud) override;
  base::Status Disconnect() override;
  base::Status Flush() override;
  Time Now() override;
  base::Result<std::optional<Frame>> Recv(Duration timeout) override;
  base::Status Send(const Frame& frame) override;
  base::Result<double> Volts() override;

  // Frames waiting to be received (for inspection).
  size_t Queued() const { return queue_.size(); }
  // What the engine module took of downloads so far.
  const SimDownload& Download() const { return dl_; }

  // The largest transfer data request the engine module takes: its service
  // and counter bytes and 4093 bytes of data, one ISO-TP message.
  static constexpr std::uint16_t kMaxBlock = 0xFFF;

 private:
  struct Ids {
    std::uint32_t request;
    std::uint32_t answer;
  };
  Ids addresses(const SimModule& m) const;
  std::uint32_t functionalID() const;
  bool isEngine(const SimModule& m) const;
  void answer(const SimModule& m, const std::vector<std::uint8_t>& payload);
  std::optional<std::vector<std::uint8_t>> obdAnswer(const SimModule& m,
                                                     const std::vector<std::uint8_t>& req) const;
  std::vector<std::uint8_t> readDTCAnswer(const SimModule& m, std::uint8_t mask) const;
  std::optional<std::vector<std::uint8_t>> otherAnswer(const SimModule& m,
                                                       const std::vector<std::uint8_t>& req) const;
  // The engine module's programming services; nullopt for another request.
  std::optional<std::vector<std::uint8_t>> programAnswer(const std::vector<std::uint8_t>& req);
  // A whole request (single frame, or reassembled) on `id`.
  void request(std::uint32_t id, const std::vector<std::uint8_t>& req);
  base::Error gone() const;

  Time clock_;
  bool connected_ = false;
  bool cExt_ = false;
  int cBaud_ = 0;
  std::vector<Frame> queue_;
  std::map<std::uint32_t, std::vector<Frame>> held_;
  // Multi-frame requests under way, by request identifier.
  isotp::Reassembly partial_;
  // The engine module's session and download under way.
  bool programming_ = false;
  bool downloading_ = false;
  std::uint32_t want_ = 0;     // bytes the download announced
  std::uint32_t got_ = 0;      // bytes of it stored
  std::uint8_t next_ = 1;      // the counter the next block carries
  std::optional<std::uint8_t> last_;  // the counter of the block stored last
  SimDownload dl_;
};

using SimCarPtr = std::shared_ptr<SimCar>;

// A new practice car: VIN 1FTFW1E51NFA00001, 12.4 V, 11-bit identifiers at
// 500000 bit/s, nine modules, clock at 1 January 2026 00:00:00 UTC.
SimCarPtr PracticeCar();

// ISO-TP segmentation of an answer payload going out on `id`: one single
// frame below 8 bytes, else a first frame and consecutive frames, every
// frame 8 bytes long.
std::vector<Frame> SegmentAnswer(std::uint32_t id, bool ext, const std::vector<std::uint8_t>& payload);

// The three bytes of a code text (high, middle, failure type); nullopt when
// the text is not a code.
std::optional<std::array<std::uint8_t, 3>> DTCBytes(const std::string& code);

}  // namespace vantrel::vci
