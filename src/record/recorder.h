// Session recordings: one gzip file of JSON lines per technician
// connection, in the folder "grabaciones" of the data folder.
//
// Each record is one JSON object and a line feed, members in the order
// "t", "from", "type", "tag", "hex", "what", "gate" ("t" is milliseconds
// since the recorder was made; "type" and "tag" are left out when 0, "hex"
// and "what" when empty, "gate" when absent). Records are compressed as they
// come, with no flush: the file is whole only after Close(), and a reader of
// an unfinished file sees a truncated gzip stream (see reader.h).
//
// Thread-safe: one lock serialises writers, so records are whole and in the
// order the writers got the lock. The lock may be taken under the gate's.
// Write errors are ignored (the recording may then be incomplete). Once
// the estimated size (each record: its "hex" length + 64) passes the limit,
// one stop note is written and everything later is dropped.
//
// Callers record frames only after the hello exchange: the hello carries the
// pass-thru library's key, which must never reach a recording.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::record {

// 512 MiB of estimated uncompressed size.
inline constexpr uint64_t kSizeLimit = uint64_t{512} << 20;

// The file name for a recording made at local time `tm` of `deviceName`:
// "YYYY-MM-DD_hh-mm-ss_" + the name keeping only A-Z a-z 0-9 and "-" +
// ".jsonl.gz".
std::string FileName(const std::tm& local, std::string_view deviceName);

class Recorder {
 public:
  struct Options {
    uint64_t sizeLimit = kSizeLimit;
    std::function<base::TimePoint()> mono;  // default base::Clock::now
    std::function<std::tm()> localTime;     // the file name's time; default the local time now
  };

  // Makes the folder "grabaciones" under dataDir (0700) and a new file
  // (fails if it exists; mode 0600) named from the local time and the
  // device name.
  static base::Result<std::shared_ptr<Recorder>> Make(const std::string& dataDir,
                                                      std::string_view deviceName);
  static base::Result<std::shared_ptr<Recorder>> Make(const std::string& dataDir, std::string_view deviceName,
                                                      Options opts);

  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Writes one record; "t" is filled in here (members are put in the
  // recording's order).
  void Write(nlohmann::ordered_json record);
  // A frame record: {"from", "type", "tag", "hex"}.
  void Frame(std::string_view from, uint8_t type, uint32_t tag, std::span<const uint8_t> payload);
  // A note: {"from", "what"} and, when given, "gate".
  void Note(std::string_view from, std::string_view what,
            const std::optional<nlohmann::ordered_json>& gate = {});
  // Ends the gzip stream and closes the file; later records are dropped.
  void Close();
  // The file's full path, in UTF-8.
  std::string Path() const;

 private:
  struct Impl;
  explicit Recorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Null-safe helpers, so callers need not check for an absent recorder.
void Frame(const std::shared_ptr<Recorder>& r, std::string_view from, uint8_t type, uint32_t tag,
           std::span<const uint8_t> payload);
void Note(const std::shared_ptr<Recorder>& r, std::string_view from, std::string_view what,
          const std::optional<nlohmann::ordered_json>& gate = {});
void Write(const std::shared_ptr<Recorder>& r, nlohmann::ordered_json record);
void Close(const std::shared_ptr<Recorder>& r);

}  // namespace vantrel::record
