#include "record/reader.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/codec.h"

namespace vantrel::record {

const base::Error ErrEndsEarly = base::Error::Sentinel("record: the recording ends early here");
const base::Error ErrBadLine = base::Error::Sentinel("record: bad line");

namespace {

constexpr size_t kChunk = 64 << 10;

// The nesting depth of a JSON text, strings skipped, so that a record too
// deep to handle is refused before it is parsed.
int depthOf(std::string_view s) {
  int depth = 0, most = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  return most;
}

std::unexpected<base::Error> bad(uint64_t n, std::string_view why) {
  return base::Fail(base::Error(fmt::format("record: line {}: {}", n, why)).As(ErrBadLine));
}

}  // namespace

base::Result<Line> ParseLine(std::string_view text, const Limits& limits) {
  Line l;
  if (depthOf(text) > limits.maxDepth) return bad(0, "nested too deeply");
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return bad(0, "not JSON");
  if (!j.is_object()) return bad(0, "not a record");
  auto num = [&](const char* key, uint64_t max, uint64_t& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_unsigned() || it->get<uint64_t>() > max) return false;
    out = it->get<uint64_t>();
    return true;
  };
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (auto it = j.find("t"); it != j.end()) {
    if (!it->is_number_integer()) return bad(0, "\"t\" is not a whole number");
    l.t = it->get<int64_t>();
  }
  uint64_t type = 0, tag = 0;
  if (!num("type", 255, type)) return bad(0, "\"type\" is not a frame type");
  if (!num("tag", UINT32_MAX, tag)) return bad(0, "\"tag\" is not a 32-bit number");
  l.type = static_cast<uint32_t>(type);
  l.tag = static_cast<uint32_t>(tag);
  std::string hex;
  if (!str("from", l.from) || !str("what", l.what) || !str("hex", hex))
    return bad(0, "a text member is not text");
  if (!hex.empty()) {
    auto b = base::HexDecode(hex);
    if (!b) return bad(0, "\"hex\" is not hexadecimal");
    l.payload = std::move(*b);
  }
  if (auto it = j.find("gate"); it != j.end()) {
    if (!it->is_object()) return bad(0, "\"gate\" is not an object");
    l.gate = *it;
  }
  l.json = std::move(j);
  return l;
}

struct Reader::Impl {
  Limits limits;
  std::function<size_t(std::span<uint8_t>)> source;  // 0 at the end
  std::function<bool()> sourceFailed;
  std::vector<uint8_t> in = std::vector<uint8_t>(kChunk);
  std::vector<uint8_t> out = std::vector<uint8_t>(kChunk);
  size_t outPos = 0, outLen = 0;
  z_stream z{};
  bool zOpen = false;
  bool memberStarted = false;  // bytes of a gzip member taken since its start
  bool inputDone = false;
  bool done = false;
  std::string line;
  bool skipping = false;  // inside a line that is too long
  uint64_t number = 0;

  ~Impl() {
    if (zOpen) inflateEnd(&z);
  }

  // Fills `out` with more decompressed bytes. Returns false at the end of
  // the data (clean end: `err` empty).
  bool more(std::optional<base::Error>& err) {
    for (;;) {
      if (z.avail_in == 0 && !inputDone) {
        size_t n = source(std::span(in));
        if (n == 0) {
          inputDone = true;
          if (sourceFailed && sourceFailed()) {
            err = base::Error("record: read error");
            return false;
          }
        }
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      if (z.avail_in == 0 && inputDone) {
        if (memberStarted) err = ErrEndsEarly;
        return false;
      }
      memberStarted = true;
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      outPos = 0;
      outLen = out.size() - z.avail_out;
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow, as with concatenated files.
        inflateReset(&z);
        memberStarted = false;
      } else if (rc == Z_BUF_ERROR) {
        // Needs more input; read on.
      } else if (rc != Z_OK) {
        err = base::Error(fmt::format("record: damaged compressed data ({})", z.msg ? z.msg : "zlib error"));
        return false;
      }
      if (outLen > 0) return true;
    }
  }

  base::Result<std::optional<Line>> next() {
    while (!done) {
      // Take bytes up to a line feed.
      while (outPos < outLen) {
        uint8_t c = out[outPos++];
        if (c == '\n') {
          number++;
          if (skipping) {
            skipping = false;
            line.clear();
            return bad(number, fmt::format("longer than {} bytes", limits.maxLine));
          }
          std::string text = std::move(line);
          line.clear();
          return parse(text);
        }
        if (skipping) continue;
        if (line.size() >= limits.maxLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
          continue;
        }
        line.push_back(static_cast<char>(c));
      }
      std::optional<base::Error> err;
      if (more(err)) continue;
      done = true;
      if (err) {
        line.clear();
        return base::Fail(*err);
      }
      // A clean end: a last line without its line feed still counts.
      if (skipping) {
        number++;
        return bad(number, fmt::format("longer than {} bytes", limits.maxLine));
      }
      if (!line.empty()) {
        number++;
        std::string text = std::move(line);
        line.clear();
        return parse(text);
      }
    }
    return std::optional<Line>{};
  }

  static base::Result<std::unique_ptr<Impl>> start(std::function<size_t(std::span<uint8_t>)> source,
                                                   std::function<bool()> failed, const std::string& name,
                                                   Limits limits);

  base::Result<std::optional<Line>> parse(std::string_view text) {
    auto l = ParseLine(text, limits);
    if (!l) {
      // ParseLine does not know the line's number.
      std::string why = l.error().Text();
      constexpr std::string_view kPrefix = "record: line 0: ";
      if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
      return bad(number, why);
    }
    l->number = number;
    return std::optional<Line>(std::move(*l));
  }
};

base::Result<std::unique_ptr<Reader::Impl>> Reader::Impl::start(
    std::function<size_t(std::span<uint8_t>)> source, std::function<bool()> failed, const std::string& name,
    Limits limits) {
  auto impl = std::make_unique<Reader::Impl>();
  impl->limits = limits;
  impl->source = std::move(source);
  impl->sourceFailed = std::move(failed);
  // The first bytes say whether this is gzip at all.
  size_t n = 0;
  while (n < 2) {
    size_t got = impl->source(std::span(impl->in).subspan(n));
    if (got == 0) break;
    n += got;
  }
  if (n == 0)
    return base::Failf("record: {} is empty (a recording shows nothing until its first block is written)",
                       name);
  if (n < 2 || impl->in[0] != 0x1f || impl->in[1] != 0x8b)
    return base::Failf("record: {} is not a gzip file", name);
  impl->z.next_in = impl->in.data();
  impl->z.avail_in = static_cast<uInt>(n);
  if (inflateInit2(&impl->z, 15 + 16) != Z_OK) return base::Failf("record: cannot start the gzip reader");
  impl->zOpen = true;
  return impl;
}

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;

base::Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path, Limits limits) {
  auto f = std::make_shared<std::ifstream>(std::filesystem::path(path), std::ios::binary);
  if (!*f) return base::Failf("record: cannot open {}", path);
  auto impl = Impl::start(
      [f](std::span<uint8_t> buf) -> size_t {
        f->read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        return static_cast<size_t>(f->gcount());
      },
      [f] { return f->bad(); }, path, limits);
  if (!impl) return base::Fail(impl.error());
  return std::unique_ptr<Reader>(new Reader(std::move(*impl)));
}

base::Result<std::unique_ptr<Reader>> Reader::FromBytes(std::vector<uint8_t> bytes, Limits limits) {
  auto data = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  auto pos = std::make_shared<size_t>(0);
  auto impl = Impl::start(
      [data, pos](std::span<uint8_t> buf) -> size_t {
        size_t n = std::min(buf.size(), data->size() - *pos);
        std::copy_n(data->begin() + static_cast<std::ptrdiff_t>(*pos), n, buf.begin());
        *pos += n;
        return n;
      },
      {}, "the recording", limits);
  if (!impl) return base::Fail(impl.error());
  return std::unique_ptr<Reader>(new Reader(std::move(*impl)));
}

base::Result<std::optional<Line>> Reader::Next() { return impl_->next(); }

base::Result<Recording> ReadAll(const std::string& path, Limits limits) {
  auto r = Reader::Open(path, limits);
  if (!r) return base::Fail(r.error());
  Recording rec;
  for (;;) {
    auto l = (*r)->Next();
    if (!l) {
      if (base::Is(l.error(), ErrBadLine)) {
        rec.skipped.push_back(l.error());
        continue;
      }
      rec.end = l.error();
      break;
    }
    if (!*l) break;
    rec.lines.push_back(std::move(**l));
  }
  return rec;
}

}  // namespace vantrel::record
