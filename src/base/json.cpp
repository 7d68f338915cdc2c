#include "base/json.h"

#include <cstdint>

namespace starloom::base {

Result<json> parseJSON(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return fail(jsonErrorText(e));
  }
}

std::string jsonErrorText(const std::exception& e) {
  std::string msg = e.what();
  constexpr std::string_view lastRead = "; last read: '";
  auto at = msg.find(lastRead);
  if (at == std::string::npos) return msg;
  // What the decoder expected instead may follow the excerpt; the excerpt itself goes.
  std::string rest;
  if (auto exp = msg.rfind("'; expected "); exp != std::string::npos && exp >= at + lastRead.size() - 1) {
    rest = msg.substr(exp + 1);
  }
  msg.resize(at);
  return msg + rest;
}

namespace {

// The UTF-8 sequence at s[i]: its length and whether it is valid. An invalid one covers the
// longest prefix that could have begun a valid sequence (at least one byte), which is what
// gets one replacement character.
struct Seq {
  size_t len;
  bool ok;
};

Seq utf8Seq(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!fits) return {k, false};
  }
  return {k, k == need};
}

void appendEscaped(std::string& out, std::uint32_t u) {
  static constexpr char hex[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(u >> shift) & 15]);
}

// The code point of a valid sequence (utf8Seq said ok).
std::uint32_t codePoint(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, JSONText text) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes are copied at once.
    size_t start = i;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x7F && text == JSONText::UTF8) {  // DEL is escaped only in ASCII documents
      out.push_back('\x7F');
      ++i;
      continue;
    }
    if (c >= 0x80) {
      Seq q = utf8Seq(s, i);
      if (text == JSONText::UTF8) {
        if (q.ok) out.append(s.data() + i, q.len);
        else out.append("\xEF\xBF\xBD");
      } else if (!q.ok) {
        appendEscaped(out, 0xFFFD);
      } else if (std::uint32_t u = codePoint(s, i, q.len); u < 0x10000) {
        appendEscaped(out, u);
      } else {
        u -= 0x10000;
        appendEscaped(out, 0xD800 | (u >> 10));
        appendEscaped(out, 0xDC00 | (u & 0x3FF));
      }
      i += q.len;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        appendEscaped(out, c);
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace starloom::base
