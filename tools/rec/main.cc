// vantrel-rec FILE [--json] [--html OUT]
//
// Prints a session recording as a readable trace; --json prints its records
// as JSON lines instead; --html OUT writes the trace and a timeline plot as
// one self-contained page.
//
// A recording that stops early (the program is still writing it, or it
// stopped without closing it) is shown up to where it stops, followed by a
// line saying so; lines that cannot be read are reported and skipped. The
// exit status is 0 when at least one record was read, 1 when the file
// cannot be read or holds no readable record, 2 for a wrong command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "record/reader.h"
#include "trace.h"

namespace {

constexpr size_t kMaxPageRows = 50000;

constexpr char kUsage[] = "usage: vantrel-rec FILE [--json] [--html OUT]\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string html;
  bool json = false;
  base::FlagSet fs("vantrel-rec");
  fs.SetUsage(kUsage);
  fs.Interspersed();  // FILE may come first
  fs.Bool("json", &json);
  fs.String("html", &html);
  if (auto status = fs.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  if (fs.Rest().size() != 1) return usage();
  const std::string file = fs.Rest()[0];

  auto reader = record::Reader::Open(file);
  if (!reader) {
    std::cerr << "vantrel-rec: " << reader.error().Text() << "\n";
    return 1;
  }

  rectool::Tracer tracer;
  rectool::Page page;
  page.title = std::filesystem::path(file).filename().string();
  bool text = !json && html.empty();
  size_t records = 0, skipped = 0;
  std::optional<base::Error> ending;

  auto emit = [&](const rectool::Row& row) {
    if (text) rectool::WriteText(std::cout, row);
    if (!html.empty()) {
      if (page.rows.size() < kMaxPageRows) {
        page.rows.push_back(row);
      } else {
        page.rowsLeftOut++;
      }
    }
  };

  for (;;) {
    auto l = (*reader)->Next();
    if (!l) {
      if (base::Is(l.error(), record::ErrBadLine)) {
        skipped++;
        std::string what = "skipped: " + l.error().Text();
        if (json) std::cerr << "vantrel-rec: " << what << "\n";
        emit(tracer.Problem(what, tracer.LastT()));
        continue;
      }
      ending = l.error();
      break;
    }
    if (!*l) break;
    records++;
    if (json) {
      std::cout << (*l)->json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    }
    emit(tracer.Add(**l));
  }

  if (ending) {
    std::string what =
        base::Is(*ending, record::ErrEndsEarly)
            ? "the recording ends early here: it is still being written, or the program stopped "
              "before closing it (what came before is whole)"
            : ending->Text() + ": nothing more can be read";
    emit(tracer.Problem(what, tracer.LastT()));
    page.ending = what;
    std::cerr << "vantrel-rec: " << what << "\n";
  }
  if (skipped) std::cerr << fmt::format("vantrel-rec: {} line(s) could not be read\n", skipped);

  if (!html.empty()) {
    std::ofstream out(std::filesystem::path(html), std::ios::binary | std::ios::trunc);
    if (out) rectool::WriteHTML(out, page, tracer);
    out.close();
    if (!out) {
      std::cerr << "vantrel-rec: cannot write " << html << "\n";
      return 1;
    }
    if (!json) std::cout << fmt::format("{} records; page written to {}\n", records, html);
  }
  std::cout.flush();
  if (records == 0) {
    std::cerr << "vantrel-rec: no record could be read\n";
    return 1;
  }
  return 0;
}
