#include "record/recorder.h"

namespace vantrel::record {

struct Recorder::Impl {};

std::string FileName(const std::tm&, std::string_view) { return {}; }
base::Result<std::shared_ptr<Recorder>> Recorder::Make(const std::string& dataDir,
                                                       std::string_view deviceName) {
  return Make(dataDir, deviceName, Options{});
}
base::Result<std::shared_ptr<Recorder>> Recorder::Make(const std::string&, std::string_view, Options) {
  return base::Failf("record: not built yet");
}
Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recorder::~Recorder() = default;
void Recorder::Write(nlohmann::ordered_json) {}
void Recorder::Frame(std::string_view, uint8_t, uint32_t, std::span<const uint8_t>) {}
void Recorder::Note(std::string_view, std::string_view, const std::optional<nlohmann::ordered_json>&) {}
void Recorder::Close() {}
std::string Recorder::Path() const { return {}; }

void Frame(const std::shared_ptr<Recorder>& r, std::string_view from, uint8_t type, uint32_t tag,
           std::span<const uint8_t> payload) {
  if (r) r->Frame(from, type, tag, payload);
}
void Note(const std::shared_ptr<Recorder>& r, std::string_view from, std::string_view what,
          const std::optional<nlohmann::ordered_json>& gate) {
  if (r) r->Note(from, what, gate);
}
void Write(const std::shared_ptr<Recorder>& r, nlohmann::ordered_json record) {
  if (r) r->Write(std::move(record));
}
void Close(const std::shared_ptr<Recorder>& r) {
  if (r) r->Close();
}

}  // namespace vantrel::record
