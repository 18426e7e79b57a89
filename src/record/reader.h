// Reading recordings back. A recording is outside input: it may be cut
// short (a recording still being written has no gzip trailer and ends in the
// middle of a block), damaged, or not a recording at all. The reader never
// trusts it: every failure is an error value, and memory per record is
// bounded by Limits::maxLine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantrel::record {

// One record as read.
struct Line {
  uint64_t number = 0;  // line number in the recording, from 1
  int64_t t = 0;
  std::string from;
  uint32_t type = 0;  // 0: not a frame
  uint32_t tag = 0;
  std::vector<uint8_t> payload;  // "hex" decoded
  std::string what;
  std::optional<nlohmann::ordered_json> gate;
  nlohmann::ordered_json json;  // the whole record
};

// The recording stops in the middle of its compressed stream: it is still
// being written, or the program stopped without closing it, or it was cut.
// What came before is whole.
extern const base::Error ErrEndsEarly;
// One line could not be read (not JSON, not a record, too long); the reader
// goes on with the next line.
extern const base::Error ErrBadLine;

struct Limits {
  // The longest line taken: a frame payload of 2 MiB as hexadecimal, with
  // room for the rest of its record.
  size_t maxLine = size_t{5} << 20;
  // Deepest nesting of objects and arrays in a record.
  int maxDepth = 32;
};

class Reader {
 public:
  // Opens a file; fails when it cannot be read, is empty or is not gzip.
  static base::Result<std::unique_ptr<Reader>> Open(const std::string& path, Limits limits = {});
  // Reads from memory (tests and the fuzz target).
  static base::Result<std::unique_ptr<Reader>> FromBytes(std::vector<uint8_t> bytes, Limits limits = {});
  ~Reader();

  // The next record, or nullopt at the end. Errors: ErrBadLine (that line is
  // skipped; call again), ErrEndsEarly (the end: no more records), or
  // another error for damaged compressed data (also the end).
  base::Result<std::optional<Line>> Next();

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses one line of a recording into a Line (ErrBadLine on failure).
base::Result<Line> ParseLine(std::string_view text, const Limits& limits = {});

// A whole recording in memory, for small files and tests: the records, the
// lines skipped (their errors), and how it ended (nullopt: a clean end).
struct Recording {
  std::vector<Line> lines;
  std::vector<base::Error> skipped;
  std::optional<base::Error> end;
};
base::Result<Recording> ReadAll(const std::string& path, Limits limits = {});

}  // namespace vantrel::record
