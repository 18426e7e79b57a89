/*
 * Checks the text of the registration and removal scripts without running PowerShell. Scripts are
 * encoded as for the command line, decoded back to UTF-8 by decodePS, and in the quoting test cut
 * by splitStrings into string contents and surrounding code. Comparing that split for awkward
 * folder names with the split for a plain one shows whether a name can leak out of its string. The
 * other tests look for expected fragments, in order where order matters, and pin the digest
 * format.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "platform/install.h"
#include "platform/powershell.h"

namespace vantrel::platform {
namespace {

// What PowerShell would run: the -EncodedCommand argument back to UTF-8.
std::string decodePS(const std::string& encoded) {
  // A failed decode is recorded as a test failure and gives an empty string, since the loop
  // condition also tests bytes.
  auto bytes = base::Base64Decode(encoded);
  EXPECT_TRUE(bytes.has_value());
  std::string out;
  for (size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
    // The encoded text is UTF-16LE, low byte first: the bytes 41 00 make 0x0041, the letter A.
    char32_t c = (*bytes)[i] | ((*bytes)[i + 1] << 8);
    // A high surrogate takes the next unit with it. D83D DE97 gives 0x10000 + (0x3D << 10) + 0x297
    // = 0x1F697, and the extra step of 2 skips the low half.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes->size()) {
      char32_t lo = (*bytes)[i + 2] | ((*bytes)[i + 3] << 8);
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    // From here the code point is written as UTF-8 in one to four bytes. U+00F1 takes the two-byte
    // branch: 0xC0 | 3 is C3 and 0x80 | 0x31 is B1.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A script split as PowerShell's tokenizer splits single-quoted strings:
// any of the five single-quote characters opens and closes one, and two
// of them in a row inside stand for one. Gives the strings' contents and
// the code around them with each string replaced by '_'.
struct Split {
  std::vector<std::string> strings;
  std::string code;
};
// Gives the length in bytes of the quote character starting at i, or 0 when there is none: 1 for
// the ASCII quote, 3 for the typographic ones, which take three bytes each in UTF-8. Callers
// advance by this length, so a multi-byte quote is never cut in half.
size_t quoteAt(const std::string& s, size_t i) {
  if (s[i] == '\'') return 1;
  for (const char* q : {"\u2018", "\u2019", "\u201A", "\u201B"}) {
    if (s.compare(i, 3, q) == 0) return 3;
  }
  return 0;
}
// For example, 'a''b' x gives the one string a'b and the code '_' x. Strings are kept in script
// order, which lets two splits be compared position by position.
Split splitStrings(const std::string& s) {
  Split r;
  size_t i = 0;
  while (i < s.size()) {
    size_t q = quoteAt(s, i);
    if (q == 0) {
      r.code += s[i++];
      continue;
    }
    i += q;
    std::string lit;
    for (;;) {
      // Running out of text inside a string means a quote was left open, so the test fails here
      // and the partial split is returned.
      if (i >= s.size()) {
        ADD_FAILURE() << "unterminated string in:\n" << s;
        return r;
      }
      size_t e = quoteAt(s, i);
      if (e == 0) {
        lit += s[i++];
        continue;
      }
      // A second quote right after the first makes an escaped pair, and the first of the two is
      // kept. The bounds test covers a quote that ends the script.
      size_t e2 = i + e < s.size() ? quoteAt(s, i + e) : 0;
      if (e2 == 0) {
        i += e;
        break;
      }
      lit += s.substr(i, e);
      i += e + e2;
    }
    r.strings.push_back(lit);
    r.code += "'_'";
  }
  return r;
}

TEST(RegistrationScript, HostileFileNamesStayInsideTheirStrings) {
  const std::string sum32 = sum("thirty-two"), sum64 = sum("sixty-four");
  const std::string plainDir = R"(C:\Users\ana\AppData\Local\Vantrel\setup\)";
  // The split for a harmless folder is the reference: its code and its number of strings must hold
  // for every hostile folder below.
  const Split plain = splitStrings(decodePS(encodePS(
      registrationScript(plainDir + "VantrelJ2534_32.dll", sum32, plainDir + "VantrelJ2534_64.dll", sum64))));
  const std::vector<std::string> hostile = {
      R"(C:\Users\O'Brien\setup\)",
      "C:\\Users\\O\u2019Brien \u2018x\u2019 \u201Ay\u201B\\setup\\",
      R"(C:\Users\ana\'; Remove-Item C:\ -Recurse; '\)",
      R"(C:\Users\$(Start-Process calc) $env:USERNAME\)",
      "C:\\Users\\back`tick`'\\",
      "C:\\Users\\Se\u00F1or Jos\u00E9 \u00D1and\u00FA \u4E2D\u6587 \U0001F697\\",
      R"(C:\Users\[a-z]*?\)",
      "C:\\Users\\''''\\",
  };
  for (const auto& dir : hostile) {
    const std::string p32 = dir + "VantrelJ2534_32.dll", p64 = dir + "VantrelJ2534_64.dll";
    const std::string script = registrationScript(p32, sum32, p64, sum64);
    // Checks the encoding alone first, so that a failure in the split below can be told from one
    // in the round trip.
    EXPECT_EQ(decodePS(encodePS(script)), script) << dir;
    const Split got = splitStrings(decodePS(encodePS(script)));
    // The code around the strings is the same whatever the names hold, and
    // each name arrives whole, as one string.
    EXPECT_EQ(got.code, plain.code) << dir;
    // A differing count means a name closed its string early or opened another, so the comparison
    // of contents is not attempted.
    ASSERT_EQ(got.strings.size(), plain.strings.size()) << dir;
    std::vector<std::string> want = plain.strings;
    // Only the two full source paths may differ from the reference. The bare library names, used
    // for the destinations, do not equal a full path and stay as they are.
    for (auto& w : want) {
      if (w == plainDir + "VantrelJ2534_32.dll") w = p32;
      if (w == plainDir + "VantrelJ2534_64.dll") w = p64;
    }
    EXPECT_EQ(got.strings, want) << dir;
  }
}

TEST(RegistrationScript, CopiesChecksThenRegistersBothViews) {
  const std::string s = registrationScript("C:\\s\\a32.dll", sum("a"), "C:\\s\\a64.dll", sum("b"));
  const std::vector<std::string> steps = {
      "$ErrorActionPreference = 'Stop'",
      "$dir = Join-Path $env:ProgramFiles 'Vantrel'",
      "New-Item -ItemType Directory -Path $dir",
      "$dst = Join-Path $dir 'VantrelJ2534_32.dll'",
      "try { Copy-Item -LiteralPath 'C:\\s\\a32.dll' -Destination $dst -Force } catch { exit 96 }",
      "if ((Get-FileHash -LiteralPath $dst -Algorithm SHA256).Hash -ne '" + sum("a") +
          "') { Remove-Item -LiteralPath $dst -Force; exit 97 }",
      "$dst = Join-Path $dir 'VantrelJ2534_64.dll'",
      "try { Copy-Item -LiteralPath 'C:\\s\\a64.dll' -Destination $dst -Force } catch { exit 96 }",
      "(Get-FileHash -LiteralPath $dst -Algorithm SHA256).Hash -ne '" + sum("b") + "'",
      "function Register-Vantrel($key, $lib)",
      // An existing key keeps what else it holds.
      "if (-not (Test-Path -LiteralPath $key)) { New-Item -Path $key -Force | Out-Null }",
      "-Name 'Name' -PropertyType String -Value 'Vantrel'",
      "-Name 'Vendor' -PropertyType String -Value 'Kestrava'",
      "-Name 'FunctionLibrary' -PropertyType String -Value $lib",
      "foreach ($p in 'CAN', 'ISO15765', 'J1850VPW', 'J1850PWM', 'ISO9141', 'ISO14230')",
      "-Name $p -PropertyType DWord -Value 1",
      "Register-Vantrel 'HKLM:\\SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\Vantrel' (Join-Path $dir "
      "'VantrelJ2534_32.dll')",
      "Register-Vantrel 'HKLM:\\SOFTWARE\\PassThruSupport.04.04\\Vantrel' (Join-Path $dir "
      "'VantrelJ2534_64.dll')",
      "exit 0",
  };
  // Each search starts where the previous match ended, so the list proves order as well as
  // presence. That is also how the second Copy-Item is told from the first.
  size_t at = 0;
  for (const auto& step : steps) {
    size_t found = s.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << step << "\nin:\n" << s;
    at = found + step.size();
  }
}

// The digests of the empty string and of "abc" are well-known SHA-256 values, so this checks the
// hash itself as well as the letter case.
TEST(RegistrationScript, DigestsAreUpperCaseSHA256) {
  EXPECT_EQ(sum(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(sum("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(RemovalScript, RemovesBothKeysAndTheFolderIgnoringErrors) {
  const std::string s = decodePS(encodePS(removalScript()));
  // The preference has to be the very first text, as it affects only the commands after it. The
  // steps below are checked for presence, not order.
  EXPECT_EQ(s.find("$ErrorActionPreference = 'SilentlyContinue'"), 0u);
  for (const char* step :
       {"Remove-Item -LiteralPath 'HKLM:\\SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\Vantrel' -Recurse "
        "-Force",
        "Remove-Item -LiteralPath 'HKLM:\\SOFTWARE\\PassThruSupport.04.04\\Vantrel' -Recurse -Force",
        "Remove-Item -LiteralPath (Join-Path $env:ProgramFiles 'Vantrel') -Recurse -Force", "exit 0"}) {
    EXPECT_NE(s.find(step), std::string::npos) << step;
  }
}

}  // namespace
}  // namespace vantrel::platform
