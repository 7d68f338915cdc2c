// Endpoint groups. Each handlers_<concern>.cpp defines one of these and registers its paths
// with Server::Any/Get/Post; routes.cpp calls them while the server is built.
#pragma once

namespace starloom::server {

class Server;

void addRoutes(Server& s);

void addControlRoutes(Server& s);  // handlers_control.cpp: ping, wake, heartbeat, quit, events
void addStateRoutes(Server& s);    // handlers_state.cpp: state, refresh, cancel-refresh, read, releases, readme
void addDownloadRoutes(Server& s);  // handlers_download.cpp: download, downloads, cancel, reveal, forget-choice
void addTranslateRoutes(Server& s);  // handlers_translate.cpp: translate, its test, model list
void addSettingsRoutes(Server& s);   // handlers_settings.cpp: settings, folder dialog, links, log

}  // namespace starloom::server
