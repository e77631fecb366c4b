#pragma once
// HTTP/WebSocket front of devdash on Boost.Beast: bounded requests, timeouts, fault actions.
#include <atomic>
#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app.h"

namespace devdash {

struct ServerLimits {
  size_t maxBody = 32u << 20;  // request body as received
  int maxConnections = 128;
};

class Server {
 public:
  Server(boost::asio::io_context& ioc, App& app, ServerLimits limits);
  // Binds and starts accepting; returns the bound port or an error text.
  zs::Result<unsigned short> listen(const std::string& host, unsigned short port);
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace devdash
