/*
 * Loads libraries with dlopen and finds names with dlsym; RTLD_NOW makes an unresolved symbol fail
 * the load rather than a later call.
 */
#include <dlfcn.h>

#include "library.h"

namespace vantrel::j2534tool {

base::Result<Library> Library::Load(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return base::Failf("{} didn't load: {}", path, why ? why : "unknown error");
  }
  return Library(h);
}

void* Library::Symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace vantrel::j2534tool
