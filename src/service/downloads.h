// Starting a download: which file of a release a click means, the published digest it is
// checked against, and the choice remembered for the next release. Layer map in README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "download/downloader.h"
#include "model/release_file.h"

namespace starloom::manager {
class Manager;
}
namespace starloom::store {
class Store;
struct RepoState;
}

namespace starloom::service {

// A direct link (url, with the name to save under or ""), or a file of the tracked
// repository's latest release: by name (asset), by platform, or chosen automatically.
struct DownloadOrder {
  std::string repo, asset, platform, url, name;
};

enum class StartCode {
  Started,
  NeedChoice,       // no file fits on its own: the user picks from choices
  NoAsset,          // the release has no files
  NoPlatform,       // none for the platform asked for
  LinkRefused,      // a link off the hosting service's hosts
  UnknownRepo,      // not a tracked repository
  UnknownAsset,     // no file of that name
  UnknownPlatform,  // not a platform row
  FileGone,         // the linked file is no longer in the release
  NoDigests,        // the digests are needed and nothing can ask for them
  ReleaseGone,      // the release was deleted (error)
  DigestsFailed,    // asking for the digests failed (error)
  StartFailed,      // the downloader refused the task (error)
};

struct StartResult {
  StartCode code = StartCode::Started;
  download::Task task;                          // Started
  std::string repo;                             // NeedChoice: the repository's full name
  std::vector<model::ReleaseFile> choices;       // NeedChoice: best first
  std::optional<model::ReleaseFile> remembered;  // NeedChoice: the remembered choice, if any
  base::Error error;                            // ReleaseGone, DigestsFailed, StartFailed
};

class Downloads {
 public:
  // st and m may be null (then only direct links start); host is the platform row picked
  // without asking. All outlive this.
  Downloads(download::Downloader& d, store::Store* st, manager::Manager* m, std::string host);

  // May wait (up to half a minute) for the service to list the release's digests.
  StartResult Start(const DownloadOrder& order) const;

 private:
  StartResult start(const std::string& repo, const std::string& url, const std::string& name,
                    const std::string& digest, std::int64_t size) const;
  StartResult startLink(const std::string& repoName, const std::string& link, const std::string& given,
                        const std::string& name) const;
  std::optional<StartResult> withDigests(store::RepoState& repo) const;
  void rememberChoice(const store::RepoState& repo, const std::vector<model::ReleaseFile>& files,
                      const model::ReleaseFile& chosen) const;

  download::Downloader& d_;
  store::Store* store_;
  manager::Manager* manager_;
  const std::string host_;
};

// The link written back from its parsed form, and whether it may be downloaded: https only, on
// the hosting service's own hosts (judged by host name, without the port).
std::pair<std::string, bool> safeDownloadURL(std::string_view text);
// The file name a direct link saves under: its path's last element, decoded; trailing slashes
// ignored, "." for an empty path and "/" for a path of slashes only.
std::string downloadURLFileName(std::string_view link);

}  // namespace starloom::service
