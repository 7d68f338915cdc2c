#include "server/csp.h"


#include "base/crypto.h"
#include "base/strings.h"
#include "server/web_files.h"

namespace starloom::server {

namespace {

// Case-insensitive search for an ASCII needle.
size_t findFold(std::string_view hay, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (base::equalFoldASCII(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool hasSrcAttribute(std::string_view tag) {
  // The attributes of "<script ...>": a src= among them, not part of a longer name.
  for (size_t at = findFold(tag, "src", 0); at != std::string_view::npos; at = findFold(tag, "src", at + 1)) {
    char before = at == 0 ? ' ' : tag[at - 1];
    size_t after = at + 3;
    while (after < tag.size() && (tag[after] == ' ' || tag[after] == '\t' || tag[after] == '\n')) after++;
    bool nameStart = before == ' ' || before == '\t' || before == '\n' || before == '\r';
    if (nameStart && after < tag.size() && tag[after] == '=') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> inlineScriptHashes(std::string_view html) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t open = findFold(html, "<script", pos);
    if (open == std::string_view::npos) break;
    size_t nameEnd = open + 7;
    // "<scripts>" or "<script-x>" are other elements.
    if (nameEnd < html.size() && html[nameEnd] != '>' && html[nameEnd] != ' ' && html[nameEnd] != '\t' &&
        html[nameEnd] != '\n' && html[nameEnd] != '\r' && html[nameEnd] != '/') {
      pos = nameEnd;
      continue;
    }
    size_t tagEnd = html.find('>', nameEnd);
    if (tagEnd == std::string_view::npos) break;
    size_t close = findFold(html, "</script", tagEnd + 1);
    if (close == std::string_view::npos) break;
    if (!hasSrcAttribute(html.substr(nameEnd, tagEnd - nameEnd))) {
      std::string_view body = html.substr(tagEnd + 1, close - tagEnd - 1);
      auto digest = base::sha256(body);
      out.push_back("'sha256-" +
                    base::base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
                    "'");
    }
    pos = close + 8;
  }
  return out;
}

std::string contentSecurityPolicy(const std::vector<std::string>& scriptHashes) {
  std::string scripts = "script-src 'self'";
  for (const auto& h : scriptHashes) scripts += " " + h;
  // Release-note images come from any https host; styles are the page's own sheet plus the
  // style properties its script sets.
  return "default-src 'self'; " + scripts +
         "; style-src 'self'; img-src 'self' https: data:; connect-src 'self'; font-src 'self'; "
         "object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; frame-ancestors 'none'; "
         "base-uri 'none'; form-action 'none'";
}

const std::string& pagePolicy() {
  static const std::string policy = [] {
    for (const auto& f : webFiles()) {
      if (f.name == "index.html") return contentSecurityPolicy(inlineScriptHashes(f.data));
    }
    return contentSecurityPolicy({});
  }();
  return policy;
}

}  // namespace starloom::server
