// A J2534 library loaded into this process. A loaded library stays loaded
// until the process ends: vendors' libraries start threads of their own and
// do not expect to be unloaded.
#pragma once

#include <string>

#include "base/error.h"

namespace vantrel::j2534tool {

class Library {
 public:
  // Loads the library at `path` (UTF-8; a bare name is looked for as the
  // system looks for libraries). Fails with "PATH didn't load: why", or
  // "PATH is built for the other processor width: ..." when Windows says so.
  static base::Result<Library> Load(const std::string& path);

  // The address of the exported name, or nullptr when there is none.
  void* Symbol(const char* name) const;

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace vantrel::j2534tool
