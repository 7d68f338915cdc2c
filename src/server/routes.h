// Endpoint groups. Each handlers_<concern>.cpp defines one of these and registers its paths
// with Server::Handle; routes.cpp calls them while the server is built.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace starloom::server {

class Server;

void addRoutes(Server& s);

void addControlRoutes(Server& s);  // handlers_control.cpp: ping, wake, heartbeat, quit, events
void addStateRoutes(Server& s);    // handlers_state.cpp: state, refresh, cancel-refresh, read, releases, readme
void addDownloadRoutes(Server& s);  // handlers_download.cpp: download, downloads, cancel, reveal, forget-choice

// The link written back from its parsed form, and whether it may be downloaded: https only, on
// the hosting service's own hosts (judged by host name, without the port).
std::pair<std::string, bool> safeDownloadURL(std::string_view text);
// The file name a direct link saves under: its path's last element, decoded; trailing slashes
// ignored, "." for an empty path and "/" for a path of slashes only.
std::string downloadURLFileName(std::string_view link);
void addTranslateRoutes(Server& s);  // handlers_translate.cpp: translate, its test, model list
void addSettingsRoutes(Server& s);   // handlers_settings.cpp: settings, folder dialog, links, log

}  // namespace starloom::server
