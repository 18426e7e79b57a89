// The test-only vendor library's state, which the tests that load it set
// and look at through FakeVendorState(). Every call of the library takes the
// state's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// Only the structures and functions: the constants come from
// j2534rpc/j2534_defs.h.
#ifndef VANTREL_J2534_NO_CONSTANTS
#define VANTREL_J2534_NO_CONSTANTS
#endif
#include "vantrel_j2534.h"

struct FakeVendor {
  std::mutex mu;
  // What the next failing call answers: the function's name (nullptr: none
  // fails), its status and the text PassThruGetLastError gives then.
  const char* failFn = nullptr;
  std::int32_t failStatus = 0;
  char lastError[256] = {};
  bool lastErrorUnterminated = false;  // fill all 256 bytes, no zero

  // Reads: the messages waiting, the status of an empty read, and how many
  // messages more than asked the library claims (a broken vendor).
  std::vector<PASSTHRU_MSG> rx;
  std::int32_t emptyStatus = 0x10;  // ERR_BUFFER_EMPTY
  std::uint32_t extraCount = 0;
  std::uint32_t lastReadAsked = 0, lastReadTimeout = 0;

  // What the library was given.
  std::vector<PASSTHRU_MSG> written;
  std::uint32_t writeClaim = 0;  // > 0: claim this many sent
  std::uint32_t connectFlags = 0, connectProtocol = 0, connectBaud = 0;
  int connects = 0, disconnects = 0, opens = 0, closes = 0;
  std::uint32_t filterType = 0;
  PASSTHRU_MSG filterMask{}, filterPattern{};
  bool filterFlowNull = false;
  std::vector<std::uint32_t> ioctls;
  std::uint32_t outBytesLent = 0, outBytesClaim = 0;  // FIVE_BAUD_INIT
  std::vector<SCONFIG> configIn;
  std::uint32_t vbattMV = 12000;
};

extern "C" FakeVendor* FakeVendorState();
using FakeVendorStateFn = FakeVendor* (*)();
