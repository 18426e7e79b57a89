#include "gate/gate.h"

namespace vantrel::gate {

nlohmann::ordered_json ToJSON(const CheckLine& c) { return {}; }
nlohmann::ordered_json ToJSON(const Decision& d) { return {}; }

Gate::Gate(std::function<LinkStats()> link, std::function<base::TimePoint()> mono,
           std::function<int64_t()> wallMs)
    : link_(std::move(link)), mono_(std::move(mono)), wallMs_(std::move(wallMs)) {}
void Gate::SetVolts(uint32_t) {}
double Gate::Volts() { return 0; }
std::string Gate::Check(std::string_view) { return {}; }
Gate::View Gate::GetView() { return {}; }
void Gate::SetNote(std::string) {}
void Gate::SetOnRecord(std::function<void(const Decision&)>) {}
Gate::Battery Gate::battery(base::TimePoint) const { return {}; }
void Gate::prune(base::TimePoint) {}
std::string AsciiOnly(std::string_view text) { return std::string(text); }
base::Result<std::string> CleanNote(std::string_view note) { return std::string(note); }

}  // namespace vantrel::gate
