/*
 * Defines pthread_create itself, so that a thread start either fails with EAGAIN or goes on to the
 * real function, as two process-wide atomics set by FailThreads decide.
 */
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "mux/testing/thread_fault.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTREL_NO_THREAD_FAULT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTREL_NO_THREAD_FAULT 1
#endif
#endif

namespace vantrel::threadfault {

namespace {
std::atomic<bool> g_active{false};
std::atomic<int> g_allow{0};
}  // namespace

#if defined(__linux__) && !defined(VANTREL_NO_THREAD_FAULT)
bool Supported() { return true; }
#else
bool Supported() { return false; }
#endif

FailThreads::FailThreads(int allow) {
  // Set before the flag, so that no call finds the flag on with an old count.
  g_allow = allow;
  g_active = true;
}

FailThreads::~FailThreads() { g_active = false; }

}  // namespace vantrel::threadfault

#if defined(__linux__) && !defined(VANTREL_NO_THREAD_FAULT)
// Takes the place of the C library's pthread_create in the test program
// (std::thread calls it through the dynamic linker).
extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  using namespace vantrel::threadfault;
  // fetch_sub returns the old value: with allow 1, the first call sees 1 and passes, the next sees
  // 0 and fails.
  if (g_active && g_allow.fetch_sub(1) <= 0) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT skips this definition, which would otherwise call itself.
  static Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(t, attr, fn, arg);
}
#endif
