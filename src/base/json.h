// JSON helpers over nlohmann/json: decoding into Results (exceptions stay inside) and lenient
// field readers: a missing key or null keeps the current value; a value of the wrong type fails.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace starloom::base {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

Result<json> parseJSON(std::string_view text);

// The decoder's message without its excerpt of the text ("last read: '…'"): the text may hold
// a secret (a token cut off in a damaged file), and the message reaches the log.
std::string jsonErrorText(const std::exception& e);

// How non-ASCII text is written: as UTF-8, or escaped (\uXXXX, surrogate pairs above U+FFFF)
// so that the document is pure ASCII.
enum class JSONText { UTF8, ASCII };

// Appends s as a JSON string literal, byte for byte as a compact dump with the "replace" error
// handler writes it (invalid UTF-8 becomes U+FFFD; with ensure_ascii for JSONText::ASCII); for
// writers of large documents that skip the DOM.
void appendJSONString(std::string& out, std::string_view s, JSONText text = JSONText::UTF8);

// Decodes text into T through its from_json; wrong types become an Error.
template <class T>
Result<T> decodeJSON(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  try {
    return j->template get<T>();
  } catch (const std::exception& e) {
    return fail(jsonErrorText(e));
  }
}

// Reads j[key] into out when present and not null.
template <class J, class T>
void readField(const J& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace starloom::base
