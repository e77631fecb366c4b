/*
 * Listens on a loopback port chosen by the OS and serves from one background thread, one
 * connection at a time. For each connection it reads until the end of the headers, records the
 * request line, writes the current canned reply with Connection: close, and closes the connection.
 * reply() and requests() share the status, body, type and request log with that thread under mu_.
 * The destructor sets stop_ and then shuts down and closes the listening socket, so the thread can
 * leave accept, see the flag and be joined.
 */
#pragma once
// A tiny loopback HTTP server for tests: answers every request with a canned reply and records
// the request lines it saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zs::test {

class HttpStub {
 public:
  HttpStub() {
    // SOCK_CLOEXEC keeps the listening socket from being inherited by programs that the test
    // spawns.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  ~HttpStub() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }

  void reply(int status, std::string body, std::string contentType = "application/json") {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
    type_ = std::move(contentType);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      // A failed accept, including the one after shutdown in the destructor, goes back to the loop
      // check on stop_.
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Only the headers are read; any request body is never consumed. The loop also ends on EOF
      // or a read error.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string out;
      {
        std::lock_guard lk(mu_);
        // Only the request line is stored, e.g. "GET /x HTTP/1.1".
        seen_.push_back(req.substr(0, req.find("\r\n")));
        // The reason phrase is always "X", and Content-Length is taken from the body so the client
        // knows where the reply ends.
        out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: " + type_ +
              "\r\nConnection: close\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      }
      ssize_t w = write(c, out.data(), out.size());
      (void)w;
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string type_ = "application/json";
  std::vector<std::string> seen_;
};

}  // namespace zs::test
