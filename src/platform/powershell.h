// Scripts handed to PowerShell: values quoted for single-quoted strings and
// the whole script in the encoded-command form, so no file name or text in a
// script can end its string or change what the script does.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// `text` made safe inside a single-quoted PowerShell string: every character
// PowerShell takes as a single quote there (U+0027, U+2018, U+2019, U+201A,
// U+201B) is doubled. `text` is UTF-8. Wrap the result in '...'.
std::string psQuote(std::string_view text);

// The script's UTF-16 code units, low byte first, in standard Base64 with
// padding: the argument of "-EncodedCommand". `script` is UTF-8; a byte
// sequence that is not UTF-8 becomes U+FFFD.
std::string encodePS(std::string_view script);

}  // namespace vantrel::platform
