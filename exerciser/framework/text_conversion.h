// Text in the platform's 16-bit characters (TCHAR), as the framework's interface takes it,
// and its conversion from and to the 8-bit UTF-8 text that scripts, terminals and files
// hold. Both ways go through the platform's own conversion (MultiByteToWideChar,
// WideCharToMultiByte), so the program and the device agree on every character.
#pragma once

#include <string>
#include <string_view>

#include "windows.h"

class CString;

namespace afx {

using TString = std::basic_string<TCHAR>;
using TStringView = std::basic_string_view<TCHAR>;

// 8-bit (UTF-8) text to 16-bit text and back; malformed text becomes U+FFFD.
TString Widen(std::string_view text);
std::string Narrow(TStringView text);
// False, instead of replacing, when the text is not well-formed UTF-8.
bool WidenStrictly(std::string_view text, TString* out);

// The characters of a CString (cstring.cpp), for the framework's own code.
TStringView TextOf(const CString& text);

}  // namespace afx
