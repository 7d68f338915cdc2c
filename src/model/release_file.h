// A file of a release: the one record that the service's decoders fill, the store keeps, the
// platform rules classify and the downloader fetches. Below github/ and store/, which both
// speak of it; it knows nothing of either.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace starloom::model {

struct ReleaseFile {
  std::string Name;
  std::int64_t Size = 0;
  std::string URL;  // the browser download address
  std::string ContentType;
  std::string Digest;  // "sha256:<64 lower-case hex>"; "" when not published (or malformed)
  // Listed by a batched query, which carries no digests: the release has not been asked for
  // them yet, so an empty Digest says nothing about the publisher. Files stored before this
  // mark existed came from REST and read as asked.
  bool DigestPending = false;

  bool operator==(const ReleaseFile&) const = default;
};

// The program's own keys of a file in their order, once for every reader and writer:
// visit(key, field) for a const or a mutable file.
template <class File, class F>
void visitFields(File& f, F&& visit) {
  visit("name", f.Name);
  visit("size", f.Size);
  visit("url", f.URL);
  visit("contentType", f.ContentType);
  visit("digest", f.Digest);
  visit("digestPending", f.DigestPending);
}

// Lenient: unknown keys ignored, missing keys and null keep the empty value.
void from_json(const nlohmann::json& j, ReleaseFile& f);
void to_json(nlohmann::ordered_json& j, const ReleaseFile& f);

}  // namespace starloom::model
