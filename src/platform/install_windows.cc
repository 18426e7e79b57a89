/*
 * Installs the program for the current user and, on request, registers its two pass-thru libraries
 * for the whole machine. selfInstall copies the running program to the user's folder, writes icon,
 * shortcuts and uninstall entry, and starts that copy; uninstall undoes this and the registration.
 * The machine-wide part goes through PowerShell scripts run elevated, whose result installJ2534
 * confirms by reading the registry and comparing file digests. j2534Installed answers the same
 * question from a short-lived cache, which shares a mutex with installJ2534.
 */
#include <windows.h>
// after windows.h
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "platform/desktop.h"
#include "platform/elevate.h"
#include "platform/install.h"
#include "platform/powershell.h"
#include "platform/shell_windows.h"
#include "platform/winstr_windows.h"

namespace vantrel::platform {

namespace fs = std::filesystem;
using win::wide;

namespace {

// Used under HKEY_CURRENT_USER, so writing it needs no elevation. The device key below is under
// HKEY_LOCAL_MACHINE, and one path serves both registry views because the KEY_WOW64 flags choose
// between them.
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantrel";
constexpr const wchar_t* kDeviceKey = L"SOFTWARE\\PassThruSupport.04.04\\Vantrel";
constexpr const char* kVersion = "1.1.2";
// The maker's page in the list of installed programs.
constexpr const wchar_t* kAboutURL = L"https://vantrel.app/";
// The files the program itself puts in the install folder (the helper is
// written beside the program by the scan-tool part).
constexpr const wchar_t* kOwnFiles[] = {L"Vantrel.exe",        L"Vantrel.old.exe", L"Vantrel.exe.tmp",
                                        L"Vantrel.ico",        L"Vantrel.ico.tmp", L"vantrel-vci.exe",
                                        L"vantrel-vci.exe.tmp"};

// An unset variable and an empty one both give an empty path, which callers take as "folder
// unknown". Without this, appending to an empty base would make a path relative to the current
// directory.
fs::path envPath(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v && *v ? fs::path(v) : fs::path();
}

std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path installFolder() {
  fs::path base = envPath(L"LOCALAPPDATA");
  return base.empty() ? fs::path() : base / L"Programs" / L"Vantrel";
}

fs::path defaultDataFolder() {
  fs::path base = envPath(L"LOCALAPPDATA");
  return base.empty() ? fs::path() : base / L"Vantrel";
}

// Compares the text of the paths without regard to case, so C:\X\a.exe equals c:\x\A.EXE. It does
// not look at the disk: two spellings of one file, such as a short name and a long one, count as
// different.
bool sameFile(const fs::path& a, const fs::path& b) {
  std::wstring x = a.wstring(), y = b.wstring();
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                              TRUE) == CSTR_EQUAL;
}

fs::path runningExe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small the call cuts the path and returns the buffer's full size, so
    // only a smaller result is complete. The buffer doubles until then: 260, 520, 1040 characters.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  // Resolves links and relative parts so that sameFile can compare text; if that fails, the path
  // as Windows gave it is used.
  fs::path p = fs::weakly_canonical(fs::path(buf), ec);
  return (ec ? fs::path(buf) : p).lexically_normal();
}

bool fileHolds(const fs::path& p, std::string_view bytes) {
  // Reading at most one byte more than expected is enough to tell a longer file apart.
  auto got = base::ReadTextFile(p, bytes.size() + 1);
  return got && *got == bytes;
}

// The file's bytes, or an error (at most 64 MiB: a pass-thru library is far
// smaller).
base::Result<std::string> readAll(const fs::path& p) { return base::ReadTextFile(p, 64 << 20); }

// Copies through a temporary file beside the destination and a rename, so
// the destination is never half-written.
base::Status copyFile(const fs::path& from, const fs::path& to) {
  // The temporary name is the target's plus .tmp, as in Vantrel.exe.tmp, which kOwnFiles lists so
  // that uninstall also removes one left behind. Being in the same folder keeps the rename on one
  // volume.
  fs::path tmp = to;
  tmp += L".tmp";
  if (!CopyFileW(from.c_str(), tmp.c_str(), FALSE))
    return base::Failf("copy {}: error {}", utf8(from), GetLastError());
  if (!MoveFileExW(tmp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // The error is saved first because DeleteFileW can overwrite it.
    DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    return base::Failf("replace {}: error {}", utf8(to), e);
  }
  return {};
}

// True only when a new icon was written. An icon that already matches, a missing path, an empty
// image and a failed write all give false, and selfInstall uses this to decide whether to rewrite
// the shortcuts.
bool ensureIcon(const Carried& c) {
  fs::path icon = win::iconPathW();
  if (icon.empty() || c.icon.empty() || fileHolds(icon, c.icon)) return false;
  return base::AtomicWriteFile(icon, c.icon, 0644).has_value();
}

// Gives up to two paths, for the Start menu and the desktop, leaving out those whose base folder
// is unknown. writeShortcuts and uninstall both use it, so what one creates the other looks for in
// the same places.
std::vector<fs::path> shortcutPaths() {
  std::vector<fs::path> out;
  if (fs::path a = envPath(L"APPDATA"); !a.empty())
    out.push_back(a / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Vantrel.lnk");
  fs::path profile = envPath(L"USERPROFILE");
  if (profile.empty()) return out;
  fs::path desktop = profile / L"Desktop";
  wchar_t value[2048];
  DWORD size = sizeof value;
  // The user can move the desktop, and this value then holds its real place. It is read unexpanded
  // so that the profile can be filled in below; without a usable value, Desktop under the profile
  // stands.
  if (RegGetValueW(HKEY_CURRENT_USER,
                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", L"Desktop",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value,
                   &size) == ERROR_SUCCESS &&
      value[0] != 0) {
    std::wstring v = value;
    const std::wstring var = L"%USERPROFILE%";
    // The profile found above is put in before the other variables are expanded: with
    // C:\Users\ana, %USERPROFILE%\Desktop becomes C:\Users\ana\Desktop.
    for (size_t at; (at = v.find(var)) != std::wstring::npos;) v.replace(at, var.size(), profile.wstring());
    wchar_t expanded[4096];
    DWORD n = ExpandEnvironmentStringsW(v.c_str(), expanded, 4096);
    // The count includes the final null, and one above 4096 means the result did not fit; the
    // unexpanded text is then used.
    desktop = n > 0 && n <= 4096 ? fs::path(expanded) : fs::path(v);
  }
  out.push_back(desktop / L"Vantrel.lnk");
  return out;
}

// The Start-menu and desktop shortcuts to `target`, through the shell's
// link object. A shortcut that is missing afterwards is logged.
void writeShortcuts(const fs::path& target) {
  // Each successful call, including one that finds COM already set up on this thread, must be
  // matched by CoUninitialize. A failed one must not be, which is why the result is kept to the
  // end.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::wstring icon = win::iconPathW();
  for (const fs::path& lnk : shortcutPaths()) {
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
      continue;
    link->SetPath(target.c_str());
    link->SetWorkingDirectory(target.parent_path().c_str());
    link->SetIconLocation(icon.c_str(), 0);
    link->SetDescription(L"Vantrel");
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      std::error_code ec;
      fs::create_directories(lnk.parent_path(), ec);
      file->Save(lnk.c_str(), TRUE);
      file->Release();
    }
    link->Release();
    std::error_code ec;
    if (!fs::is_regular_file(lnk, ec))
      base::Logf("vantrel: install: the shortcut {} was not written", utf8(lnk));
  }
  if (SUCCEEDED(init)) CoUninitialize();
}

// The size is in bytes and includes the final null: "ab" is written as (2 + 1) * 2 = 6 bytes.
void setString(HKEY k, const wchar_t* name, const std::wstring& v) {
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                 static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}
void setNumber(HKEY k, const wchar_t* name, DWORD v) {
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Overwrites the same values each time, so it can run at every start of the installed program. If
// the key cannot be opened it returns silently, and the installation goes on without the entry.
void writeUninstallEntry(const fs::path& target, const fs::path& folder) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return;
  setString(k, L"DisplayName", L"Vantrel");
  setString(k, L"DisplayVersion", wide(kVersion));
  setString(k, L"Publisher", L"Kestrava LLC");
  setString(k, L"DisplayIcon", win::iconPathW());
  setString(k, L"InstallLocation", folder.wstring());
  // The path is quoted because a user folder can hold spaces.
  setString(k, L"UninstallString", L"\"" + target.wstring() + L"\" --uninstall");
  setString(k, L"URLInfoAbout", kAboutURL);
  setNumber(k, L"NoModify", 1);
  setNumber(k, L"NoRepair", 1);
  std::error_code ec;
  auto size = fs::file_size(target, ec);
  // Windows reads EstimatedSize in KiB. A program of 10 MiB gives 10240 + 3000 = 13240. When the
  // size cannot be read, the value is left out.
  if (!ec) setNumber(k, L"EstimatedSize", static_cast<DWORD>(size / 1024 + 3000));
  RegCloseKey(k);
}

// Starts a program with `cmdline`, in `dir`; true when it started.
bool startProgram(const fs::path& exe, std::wstring cmdline, const fs::path& dir, bool hidden) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so the function takes its own copy of the
  // string. With an empty exe, Windows finds the program from the first word of that line.
  if (!CreateProcessW(exe.empty() ? nullptr : exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                      hidden ? CREATE_NO_WINDOW : 0, nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    return false;
  // Closing the handles does not end the new program; it only drops this process's hold on it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// Whether the device key in `view` names a file identical to `image`.
bool registered(REGSAM view, std::string_view image) {
  // An empty image stands for a library this build does not carry, so it never counts as
  // registered.
  if (image.empty()) return false;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS)
    return false;
  wchar_t lib[2048];
  DWORD size = sizeof lib;
  LSTATUS got = RegGetValueW(k, nullptr, L"FunctionLibrary", RRF_RT_REG_SZ, nullptr, lib, &size);
  RegCloseKey(k);
  if (got != ERROR_SUCCESS) return false;
  auto bytes = readAll(fs::path(lib));
  // Compares contents, not paths: a library from another build, still registered under the same
  // name, gives false and so reads as not installed.
  return bytes && sum(*bytes) == sum(image);
}

// Looks only for the key, in either view, whatever file it names. So removal also covers a
// registration that is partial or from another build, which lookRegistered would turn down.
bool registeredAny() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_READ | view, &k) == ERROR_SUCCESS) {
      RegCloseKey(k);
      return true;
    }
  }
  return false;
}

bool lookRegistered(const Carried& c) {
  return registered(KEY_WOW64_32KEY, c.dll32) && registered(KEY_WOW64_64KEY, c.dll64);
}

// The last answer of j2534Installed and when it was found.
std::mutex cacheMu;
// These three are read and written only with cacheMu held.
bool cacheValid = false;
bool cacheValue = false;
std::chrono::steady_clock::time_point cacheAt;

// The script travels as one Base64 argument, so its quotes, spaces and line breaks need no further
// quoting on the command line.
std::vector<std::string> psArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", encodePS(script)};
}

void removeJ2534() {
  // With neither key present there is nothing to ask elevation for. The outcome of the script is
  // ignored, so uninstall goes on when the user declines.
  if (!registeredAny()) return;
  (void)runElevated("powershell.exe", psArgs(removalScript()), false, std::chrono::seconds(60));
}

}  // namespace

std::string installDir() { return utf8(installFolder()); }

// True means the installed copy was started in place of this process. False means this process is
// to carry on, because it is the installed copy already or because installing or starting failed.
bool selfInstall(const Carried& carried) {
  fs::path self = runningExe();
  fs::path folder = installFolder();
  if (self.empty() || folder.empty()) return false;
  fs::path installed = folder / L"Vantrel.exe";
  if (sameFile(self, installed)) {
    std::error_code ec;
    fs::remove(folder / L"Vantrel.old.exe", ec);
    // Shortcuts are rewritten only when the icon changed, so one the user deleted does not come
    // back at each start.
    if (ensureIcon(carried)) writeShortcuts(installed);
    writeUninstallEntry(installed, folder);
    return false;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  // The copy can fail because the installed program is running and its file is locked. That
  // matters only when there is no installed file at all; then the user is told and the process
  // ends with 1.
  if (auto st = copyFile(self, installed); !st) {
    if (!fs::exists(installed, ec)) {
      message("Vantrel", "No se pudo instalar Vantrel en esta computadora:\n" + st.error().Text(),
              kMessageError);
      std::exit(1);
    }
    // A copy of it runs (a newer download started while it runs): that one
    // is started, and its single-instance check meets the running copy.
  }
  ensureIcon(carried);
  writeShortcuts(installed);
  writeUninstallEntry(installed, folder);
  std::wstring cmd;
  // The program's own path goes first, as the new process expects its name as the first argument.
  win::appendQuoted(cmd, installed.wstring());
  win::appendQuoted(cmd, L"--installed");
  return startProgram(installed, cmd, folder, false);
}

bool hasInstallCommand() { return false; }

base::Status installForUser(const Carried&) {
  return base::Failf("install: Vantrel se instala solo al abrirlo en Windows");
}

void uninstall(const Carried&) {
  if (message(
          "Quitar Vantrel",
          "¿Quitar Vantrel de esta computadora?\n\nSe borran el programa, sus iconos y tu sesión guardada.",
          kMessageQuestionYesNo) != kMessageYes)
    return;
  std::error_code ec;
  // Errors are ignored from here on, so one item that cannot be removed does not keep the others.
  for (const auto& lnk : shortcutPaths()) fs::remove(lnk, ec);
  RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
  RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
  removeJ2534();
  // The data folder lies directly under LOCALAPPDATA and the install folder under Programs, so
  // deleting this one whole does not touch the program files.
  if (fs::path data = defaultDataFolder(); !data.empty()) fs::remove_all(data, ec);
  // Only what the program put there goes: a file of the user's in the
  // install folder keeps the folder. The running program itself goes once
  // this process has ended.
  fs::path folder = installFolder();
  fs::path self = runningExe();
  bool selfInside = false;
  if (!folder.empty()) {
    for (const wchar_t* f : kOwnFiles) {
      fs::path p = folder / f;
      // Windows does not let a running program's file be deleted, so it is skipped here and left
      // to the command at the end.
      if (sameFile(p, self)) {
        selfInside = true;
        continue;
      }
      fs::remove(p, ec);
    }
    fs::remove(folder, ec);  // only when empty
  }
  // Told before the program file goes: the removal below waits about two
  // seconds for this process to end, which a box still open would outlast.
  message("Vantrel", "Vantrel se quitó de esta computadora.", kMessageInfo);
  // The folder is quoted for cmd; a name with a quote or a percent sign
  // could change that command, so such a folder is left alone.
  std::wstring w = folder.wstring();
  if (selfInside && w.find_first_of(L"\"%") == std::wstring::npos) {
    // ping serves as the delay: three echoes one second apart take about two seconds. The & runs
    // each command whatever the last one gave, and rmdir without /s removes the folder only when
    // it is empty.
    std::wstring cmd = L"cmd.exe /c ping 127.0.0.1 -n 3 > nul & del /f /q \"" + self.wstring() +
                       L"\" & rmdir \"" + w + L"\"";
    fs::path comspec = envPath(L"ComSpec");
    startProgram(comspec, cmd, envPath(L"SystemRoot"), true);
  }
}

bool j2534Installed(const Carried& carried) {
  // The lock is held during the check itself, so callers arriving together wait for one answer
  // instead of each hashing both libraries.
  std::lock_guard lk(cacheMu);
  auto now = std::chrono::steady_clock::now();
  // An answer is reused for less than ten seconds. A registration changed from outside therefore
  // shows up after that time at the latest.
  if (!cacheValid || now - cacheAt >= std::chrono::seconds(10)) {
    cacheValue = lookRegistered(carried);
    cacheValid = true;
    cacheAt = now;
  }
  return cacheValue;
}

base::Status installJ2534(const Carried& carried, const std::string& dataDir) {
  if (carried.dll32.empty() || carried.dll64.empty())
    return base::Failf("Esta versión de Vantrel no trae el escáner virtual.");
  fs::path setup = fs::path(wide(dataDir)) / L"setup";
  fs::path p32 = setup / L"VantrelJ2534_32.dll", p64 = setup / L"VantrelJ2534_64.dll";
  // Declared before the files are written, so every return below, early or not, removes whatever
  // was staged. It must outlive runElevated, since the script copies from these paths.
  struct cleanup {
    fs::path a, b;
    ~cleanup() {
      std::error_code ec;
      fs::remove(a, ec);
      fs::remove(b, ec);
    }
  } staged{p32, p64};
  if (auto st = base::MakeDirs(setup); !st) return base::Fail(st.error());
  if (auto st = base::WriteFile(p32, carried.dll32, 0600); !st) return base::Fail(st.error());
  if (auto st = base::WriteFile(p64, carried.dll64, 0600); !st) return base::Fail(st.error());
  // The digests come from the images in memory, not from the staged files, so a staged file
  // changed before the copy makes the script exit with 97.
  std::string script = registrationScript(utf8(p32), sum(carried.dll32), utf8(p64), sum(carried.dll64));
  auto code = runElevated("powershell.exe", psArgs(script), false, std::chrono::seconds(180));
  {
    // Dropped before the result is looked at: a script that failed or timed out may still have
    // changed something, so the next j2534Installed has to look again.
    std::lock_guard lk(cacheMu);
    cacheValid = false;
  }
  if (!code) return base::Fail(code.error());
  // 96 and 97 are set by registrationScript; any other code, such as one from an error that
  // stopped the script, goes to the general message with its number.
  switch (*code) {
    case 0:
      break;
    case 96:
      return base::Failf(
          "Cierra tu programa de fábrica (FDRS, Techline…) y vuelve a tocar Activar: está usando el escáner "
          "virtual.");
    case 97:
      return base::Failf("El escáner virtual que se copió no es el esperado; no se instaló por seguridad.");
    default:
      return base::Failf("No se pudo instalar el escáner virtual (código {}).", *code);
  }
  // An exit code of 0 says only that the script ended; the registration is
  // what counts.
  if (!lookRegistered(carried)) {
    base::Logf("vantrel: j2534: the registration script ended well but the device keys are missing");
    return base::Failf("No se pudo instalar el escáner virtual: Windows no guardó el registro.");
  }
  return {};
}

}  // namespace vantrel::platform
