// The registration scripts as text: portable, so they are checked
// everywhere, and run by the Windows backend.
#include <fmt/format.h>

#include "base/codec.h"
#include "crypto/crypto.h"
#include "platform/install.h"
#include "platform/powershell.h"

namespace vantrel::platform {

// Gives the SHA-256 as hex with A to F in upper case, so a byte 0xBA reads "BA". The registration
// script carries this text, and the Windows backend compares two of them to tell whether two files
// are identical.
std::string sum(std::string_view bytes) {
  auto d = crypto::Sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::string hex = base::HexEncode(d);
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex;
}

namespace {
// One key for each registry view: 64-bit Windows redirects 32-bit programs from SOFTWARE to
// WOW6432Node, so each library is registered where programs of its own width look.
constexpr const char* kKey64 = R"(HKLM:\SOFTWARE\PassThruSupport.04.04\Vantrel)";
constexpr const char* kKey32 = R"(HKLM:\SOFTWARE\WOW6432Node\PassThruSupport.04.04\Vantrel)";
}  // namespace

std::string registrationScript(const std::string& staged32, const std::string& sum32,
                               const std::string& staged64, const std::string& sum64) {
  std::string s;
  // Stop makes cmdlet errors terminating. Without it a failed Copy-Item would not reach its catch,
  // and a failed registry write would run on to exit 0.
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "$dir = Join-Path $env:ProgramFiles 'Vantrel'\n";
  s += "if (-not (Test-Path -LiteralPath $dir)) { New-Item -ItemType Directory -Path $dir | Out-Null }\n";
  // 32-bit first; a copy that cannot be made means the library is in use.
  const std::pair<const std::string*, const std::string*> files[] = {{&staged32, &sum32},
                                                                     {&staged64, &sum64}};
  const char* names[] = {"VantrelJ2534_32.dll", "VantrelJ2534_64.dll"};
  for (int i = 0; i < 2; ++i) {
    s += fmt::format("$dst = Join-Path $dir '{}'\n", names[i]);
    // Doubled braces are fmt's escape for single ones, so the script reads catch { exit 96 }. The
    // exit codes are a contract with installJ2534, which turns 96 and 97 into messages.
    s += fmt::format("try {{ Copy-Item -LiteralPath '{}' -Destination $dst -Force }} catch {{ exit 96 }}\n",
                     psQuote(*files[i].first));
    // The digest is taken from the copy at $dst, not from the staged file, so what is checked is
    // what gets registered. Both files must pass before any key is written.
    s += fmt::format(
        "if ((Get-FileHash -LiteralPath $dst -Algorithm SHA256).Hash -ne '{}') "
        "{{ Remove-Item -LiteralPath $dst -Force; exit 97 }}\n",
        psQuote(*files[i].second));
  }
  s += "function Register-Vantrel($key, $lib) {\n";
  // New-Item -Force on a key that exists would recreate it empty, hence the test first.
  s += "  if (-not (Test-Path -LiteralPath $key)) { New-Item -Path $key -Force | Out-Null }\n";
  s += "  New-ItemProperty -LiteralPath $key -Name 'Name' -PropertyType String -Value 'Vantrel' -Force | "
       "Out-Null\n";
  s += "  New-ItemProperty -LiteralPath $key -Name 'Vendor' -PropertyType String -Value 'Kestrava' -Force | "
       "Out-Null\n";
  s += "  New-ItemProperty -LiteralPath $key -Name 'FunctionLibrary' -PropertyType String -Value $lib -Force "
       "| "
       "Out-Null\n";
  s += "  foreach ($p in 'CAN', 'ISO15765', 'J1850VPW', 'J1850PWM', 'ISO9141', 'ISO14230') {\n";
  s += "    New-ItemProperty -LiteralPath $key -Name $p -PropertyType DWord -Value 1 -Force | Out-Null\n";
  s += "  }\n";
  s += "}\n";
  s += fmt::format("Register-Vantrel '{}' (Join-Path $dir 'VantrelJ2534_32.dll')\n", kKey32);
  s += fmt::format("Register-Vantrel '{}' (Join-Path $dir 'VantrelJ2534_64.dll')\n", kKey64);
  s += "exit 0\n";
  return s;
}

std::string removalScript() {
  std::string s;
  // A missing key or folder must not stop the removals after it, so errors are passed over and the
  // script ends with 0 either way.
  s += "$ErrorActionPreference = 'SilentlyContinue'\n";
  s += fmt::format("Remove-Item -LiteralPath '{}' -Recurse -Force\n", kKey32);
  s += fmt::format("Remove-Item -LiteralPath '{}' -Recurse -Force\n", kKey64);
  s += "Remove-Item -LiteralPath (Join-Path $env:ProgramFiles 'Vantrel') -Recurse -Force\n";
  s += "exit 0\n";
  return s;
}

}  // namespace vantrel::platform
