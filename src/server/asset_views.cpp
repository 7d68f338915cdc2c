#include "server/asset_views.h"

#include <fmt/format.h>

#include "base/json.h"
#include "server/server.h"

namespace starloom::server {

nlohmann::ordered_json assetView(const model::ReleaseFile& a, bool recommended, bool remembered) {
  return {{"name", a.Name},
          {"size", a.Size},
          {"sizeText", humanSize(a.Size)},
          {"url", a.URL},
          {"platform", github::ClassifyAsset(a.Name).Platform()},
          {"recommended", recommended},
          {"digest", a.Digest},
          {"remembered", remembered}};
}

nlohmann::ordered_json rankedViews(const std::vector<model::ReleaseFile>& ranked, const model::ReleaseFile* remembered) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (size_t i = 0; i < ranked.size(); ++i) {
    const auto& a = ranked[i];
    bool mine = remembered && a.Name == remembered->Name && a.URL == remembered->URL;
    out.push_back(assetView(a, i == 0, mine));
  }
  return out;
}

void appendDownloadView(std::string& out, const github::PlatformAsset& p) {
  out.append("{\"platform\":");
  base::appendJSONString(out, p.Platform, base::JSONText::ASCII);
  out.append(",\"name\":");
  base::appendJSONString(out, p.Name, base::JSONText::ASCII);
  out.append(",\"size\":");
  out.append(fmt::format_int(p.Size).str());
  out.append(",\"sizeText\":");
  base::appendJSONString(out, humanSize(p.Size), base::JSONText::ASCII);
  out.append(",\"url\":");
  base::appendJSONString(out, p.URL, base::JSONText::ASCII);
  out.append(",\"digest\":");
  base::appendJSONString(out, p.Digest, base::JSONText::ASCII);
  out.append(p.Remembered ? ",\"remembered\":true}" : ",\"remembered\":false}");
}

}  // namespace starloom::server
