/*
 * Builds the list of installed devices from two JSON files and opens vendors' libraries through
 * dlopen. The system's list goes in before the user's, and mergeDeviceLists relies on that order
 * to let the user's entry win. A list that exists but can't be read fails the whole listing.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "vci/driver_os.h"

namespace vantrel::vci::os {

namespace {

constexpr size_t kListLimit = 1 << 20;

// One device list file; no file is no list.
base::Result<deviceList> readList(const std::filesystem::path& file) {
  deviceList l{file.string(), file.parent_path().string(), ""};
  auto text = base::ReadTextFile(file, kListLimit);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return l;
    return base::Failf("vci: device list {}: {}", file.string(), text.error());
  }
  l.text = std::move(*text);
  return l;
}

// A relative XDG_CONFIG_HOME is ignored and HOME is tried instead. With neither, the empty path
// makes installedDevices skip the user's list.
std::filesystem::path userConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config";
  return {};
}

}  // namespace

base::Result<std::vector<regDevice>> installedDevices() {
  std::vector<deviceList> lists;
  std::vector<std::filesystem::path> files{"/etc/vantrel/j2534.json"};
  if (auto dir = userConfigDir(); !dir.empty()) files.push_back(dir / "vantrel" / "j2534.json");
  for (const auto& f : files) {
    auto l = readList(f);
    if (!l) return base::Fail(l.error());
    lists.push_back(std::move(*l));
  }
  return mergeDeviceLists(lists);
}

void enterFolder(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::current_path(dir, ec);  // a failure is ignored
}

std::expected<void*, loadFailure> loadLibrary(const std::string& path) {
  // Clears an older error, so that the text read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved functions fail here, not at their first call; RTLD_LOCAL keeps this
  // library's names from resolving those of libraries loaded later.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return std::unexpected(loadFailure(loadFailure::kDidntLoad, path, why ? why : "unknown error"));
  }
  return h;
}

void* symbol(void* library, const char* name, int /*argBytes*/) { return dlsym(library, name); }

}  // namespace vantrel::vci::os
