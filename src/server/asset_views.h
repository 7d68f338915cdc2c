// How a release file travels to the page: the choice list's assetView and the per-platform
// download entry, with the digest and the remembered mark. Shared by the state, releases and
// download replies.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "github/assets.h"

namespace starloom::server {

// "name", "size", "sizeText", "url", "platform", "recommended", "digest", "remembered".
nlohmann::ordered_json assetView(const model::ReleaseFile& a, bool recommended, bool remembered);
// The files in ranked order, the first recommended, remembered marked.
nlohmann::ordered_json rankedViews(const std::vector<model::ReleaseFile>& ranked, const model::ReleaseFile* remembered);
// "platform", "name", "size", "sizeText", "url", "digest", "remembered", appended to out as
// pure-ASCII JSON text (as the state reply is written).
void appendDownloadView(std::string& out, const github::PlatformAsset& p);

}  // namespace starloom::server
