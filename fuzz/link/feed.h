// A stream that reads the fuzzer's input once, then reports the end, and
// swallows whatever is written to it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/stream.h"

namespace vantrel::fuzz {

class Feed final : public base::Stream {
 public:
  Feed(const std::uint8_t* data, size_t size) : data_(data, data + size) {}
  base::Result<size_t> Read(base::MutableByteSpan buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    if (pos_ == data_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(base::ByteSpan buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    return buf.size();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }

 private:
  std::mutex mu_;
  base::Bytes data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace vantrel::fuzz
