/*
 * Turns JSON records into lines of a gzip file, compressing them as they arrive. Frame() and
 * Note() build an object and pass it to Write(), which stamps the time, counts the size, orders
 * the members and hands the line to Impl. Write() drops records once the recorder is full, broken
 * or closed; a null file pointer marks it closed. Write() and Close() hold the mutex whenever they
 * touch the zlib stream or its buffer, while Path() needs no lock because Make() sets the path
 * before anyone shares the recorder.
 */
#include "record/recorder.h"

#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/file.h"
#include "base/log.h"
#include "base/stream.h"

namespace vantrel::record {

namespace {

// Size of the output buffer each recorder holds, and so the most that one write to the file
// carries.
constexpr size_t kOutChunk = 64 << 10;

// Decides whether a member is worth writing: null, integer 0 and the empty string are not.
// Everything else stays, including false, 0.0 and empty arrays, and nested values are not looked
// into.
bool keep(const nlohmann::ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

// Filters byte by byte with plain ASCII ranges, so the locale plays no part and the bytes of
// non-ASCII letters drop out. Different names can give the same result: "A B" and "AB" within one
// second share a path, and the second Make() fails.
std::string FileName(const std::tm& t, std::string_view deviceName) {
  std::string name;
  for (char c : deviceName) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
      name.push_back(c);
  }
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}_{}.jsonl.gz", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, name);
}

struct Recorder::Impl {
  mutable std::mutex mu;
  std::unique_ptr<base::FileWriter> f;  // null once closed
  z_stream gz{};
  // Set only after deflateInit2 has succeeded, so the destructor never ends a stream that was not
  // started.
  bool gzOpen = false;
  bool broken = false;  // a write failed: the rest is dropped
  std::vector<uint8_t> out = std::vector<uint8_t>(kOutChunk);
  base::TimePoint start;
  uint64_t size = 0;
  // The stop note has been written. The file stays open, and Close() still has to finish the
  // stream.
  bool full = false;
  uint64_t limit = kSizeLimit;
  std::function<base::TimePoint()> mono;
  std::string path;

  // Frees zlib's memory without finishing the stream; ~Recorder calls Close() for that first.
  ~Impl() {
    if (gzOpen) deflateEnd(&gz);
  }

  // Compresses `data` (flush Z_NO_FLUSH or Z_FINISH), writing every full
  // output chunk to the file.
  void deflateInto(std::span<const uint8_t> data, int flush) {
    gz.next_in = const_cast<Bytef*>(data.data());
    gz.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      gz.next_out = out.data();
      gz.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&gz, flush);
      size_t have = out.size() - gz.avail_out;
      // Writes whatever this pass produced, even less than a full buffer, so nothing waits in
      // `out` between calls. After a failed write the compressor keeps running and its output is
      // discarded.
      if (have > 0 && !broken && !f->Write(std::span(out.data(), have))) broken = true;
      if (rc == Z_STREAM_ERROR) {
        broken = true;
        return;
      }
      // Finishing may take several passes until Z_STREAM_END. Otherwise a full buffer may hide
      // more output, so the loop runs again even when the input is used up; if nothing was left,
      // that pass returns Z_BUF_ERROR with the buffer empty, and the loop ends.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (gz.avail_in == 0 && gz.avail_out != 0)) return;
    }
  }

  // dump() escapes line feeds inside strings, so the one added here is the only one in the record
  // and a reader can split on it.
  void writeLine(const nlohmann::ordered_json& rec) {
    std::string line;
    try {
      // Texts that are not UTF-8 (a device name, say) must not cost the record.
      line = rec.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
      return;
    }
    line.push_back('\n');
    deflateInto(base::AsBytes(line), Z_NO_FLUSH);
  }
};

base::Result<std::shared_ptr<Recorder>> Recorder::Make(const std::string& dataDir,
                                                       std::string_view deviceName) {
  return Make(dataDir, deviceName, Options{});
}

// The steps run in order: folder, new file, compressor, start time. A failure at any of them
// returns an error and no recorder.
base::Result<std::shared_ptr<Recorder>> Recorder::Make(const std::string& dataDir,
                                                       std::string_view deviceName, Options opts) {
  std::filesystem::path dir = std::filesystem::path(dataDir) / "grabaciones";
  if (auto st = base::MakeDirs(dir); !st) return base::Fail(base::Errorf("record: {}", st.error()));
  std::tm local = opts.localTime ? opts.localTime() : base::LocalNow();
  std::filesystem::path path = dir / FileName(local, deviceName);
  auto f = base::CreateNewFile(path, 0600);
  if (!f) return base::Fail(base::Errorf("record: {}", f.error()));

  auto impl = std::make_unique<Impl>();
  impl->f = std::move(*f);
  // UTF-8 whatever the system's code page: the path is shown in the page.
  auto u8 = path.u8string();
  impl->path.assign(reinterpret_cast<const char*>(u8.data()), u8.size());
  impl->limit = opts.sizeLimit;
  impl->mono = opts.mono ? std::move(opts.mono) : [] { return base::Clock::now(); };
  // windowBits 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&impl->gz, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    (void)impl->f->Close();
    // This call created the file, so no earlier recording is lost. It is closed first because
    // Windows may refuse to remove an open file.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return base::Failf("record: cannot start the gzip stream");
  }
  impl->gzOpen = true;
  impl->start = impl->mono();
  return std::shared_ptr<Recorder>(new Recorder(std::move(impl)));
}

Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does nothing more to the file if Close() was already called.
Recorder::~Recorder() { Close(); }

void Recorder::Write(nlohmann::ordered_json record) {
  if (!record.is_object()) return;
  std::lock_guard lk(impl_->mu);
  auto& m = *impl_;
  if (!m.f || m.full || m.broken) return;
  // Taken under the lock, so times are read in the order the records are written. The cast
  // truncates: 1500.9 ms gives 1500.
  int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(m.mono() - m.start).count();

  size_t hexLen = 0;
  if (auto it = record.find("hex"); it != record.end() && it->is_string())
    hexLen = it->get_ref<const std::string&>().size();
  m.size += hexLen + 64;
  // Reaching the limit exactly still writes the record; the first one to pass it is replaced by
  // the stop note, which is not counted itself.
  if (m.size > m.limit) {
    m.full = true;
    nlohmann::ordered_json stop;
    stop["t"] = t;
    stop["from"] = "vantrel";
    stop["what"] = "grabación detenida: llegó al límite de tamaño";
    m.writeLine(stop);
    return;
  }

  // The recording's member order, whatever order the caller built.
  nlohmann::ordered_json line;
  line["t"] = t;
  for (const char* key : {"from", "type", "tag", "hex", "what", "gate"}) {
    if (auto it = record.find(key); it != record.end() && keep(*it)) line[key] = std::move(*it);
  }
  // Members with other names follow in the caller's order. Those moved above are already in
  // `line`, and those refused by keep() are refused again here.
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!line.contains(it.key()) && it.key() != "t" && keep(it.value()))
      line[it.key()] = std::move(it.value());
  }
  m.writeLine(line);
}

// Sets every member and leaves it to Write() to drop a zero type or tag and an empty payload.
void Recorder::Frame(std::string_view from, uint8_t type, uint32_t tag, std::span<const uint8_t> payload) {
  nlohmann::ordered_json r;
  r["from"] = from;
  r["type"] = type;
  r["tag"] = tag;
  r["hex"] = base::HexEncode(payload);
  Write(std::move(r));
}

void Recorder::Note(std::string_view from, std::string_view what,
                    const std::optional<nlohmann::ordered_json>& gate) {
  nlohmann::ordered_json r;
  r["from"] = from;
  r["what"] = what;
  if (gate) r["gate"] = *gate;
  Write(std::move(r));
}

// Finishing pushes out what zlib still holds and adds the gzip trailer. Resetting the pointer
// makes a second call return early and later writes drop their records.
void Recorder::Close() {
  std::lock_guard lk(impl_->mu);
  auto& m = *impl_;
  if (!m.f) return;
  m.deflateInto({}, Z_FINISH);
  (void)m.f->Close();
  m.f.reset();
}

std::string Recorder::Path() const { return impl_->path; }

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
