#pragma once
// Server and connection endpoints under /api/v1: thin handlers over the connection Manager.
namespace zs::api {

class Server;

// Plugs the endpoints into the server's route table; does nothing without a connection store.
void registerConnectionHandlers(Server& s);

}  // namespace zs::api
