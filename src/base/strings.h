// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace starloom::base {

// A double-quoted text with backslash escapes, as a Go-style %q prints it.
std::string quote(std::string_view s);

// Removes leading and trailing Unicode white space (UTF-8 aware).
std::string_view trimSpace(std::string_view s);
inline std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t n);
// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string toUTF32(std::string_view s);
std::string toUTF8(std::u32string_view s);
void appendUTF8(std::string& out, char32_t cp);
// Decodes the code point at s[i] into cp and returns its length in bytes; an invalid byte
// reads as U+FFFD of length 1.
size_t decodeUTF8At(std::string_view s, size_t i, char32_t& cp);
// Unicode white space, the set trimSpace removes.
bool isSpace(char32_t c);

std::string hexEncode(std::string_view bytes);
// Percent-encodes every byte except unreserved ASCII (letters, digits, "-._~") and alsoPlain.
std::string percentEncode(std::string_view s, std::string_view alsoPlain = "");
// Decodes every "%XX"; a "%" without two hex digits stays as it is. plusIsSpace for the
// query part of an address, where "+" stands for a space.
std::string percentDecode(std::string_view s, bool plusIsSpace = false);
std::string base64Encode(std::string_view bytes);

}  // namespace starloom::base
