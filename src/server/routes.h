// Endpoint groups. Each handlers_<concern>.cpp defines one of these and registers its paths
// with Server::Handle; routes.cpp calls them while the server is built.
#pragma once

namespace starloom::server {

class Server;

void addRoutes(Server& s);

void addControlRoutes(Server& s);  // handlers_control.cpp: ping, wake, heartbeat, quit, events

}  // namespace starloom::server
