/*
 * Runs a minimal HTTP server on a loopback address, on its own thread, for tests. The constructor
 * binds to port 0, reads back the port the system picked, opens a stop pipe and starts serve().
 * serve() waits on both the listener and the pipe, and passes each accepted connection to
 * handle(). handle() reads the head and the Content-Length body, parses them, records the request
 * under the mutex, and writes the handler's reply. The destructor signals the pipe and joins the
 * thread before closing any descriptor.
 */
#include "mcp/tools/testing/LocalHttpServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "support/Ascii.hpp"

namespace varn::mcp::fakes {
namespace {

// Reads more bytes into `buffer`; false at end of input or on error.
bool readMore(int fd, std::string& buffer) {
  // Returns after the first successful read, so the caller re-checks its own stop condition before
  // reading again.
  std::array<char, 65536> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of zero means the peer closed the connection.
    if (n <= 0) return false;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away (for example after cutting a reply off)
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "GET /a HTTP/1.1\r\nHost: x" gives method "GET", target "/a" and the field ("Host", "x"); field
// lines without a colon are skipped.
LocalHttpServer::Request parseHead(std::string_view head) {
  LocalHttpServer::Request request;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t firstSpace = requestLine.find(' ');
  std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = std::string(requestLine.substr(0, firstSpace));
  request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  std::size_t at = lineEnd + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    // The head stops before the blank line, so the last field line has no CRLF and ends at the
    // head's end.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    at = end + 2;
  }
  return request;
}

}  // namespace

// Scans in arrival order, so the first matching field wins when a name repeats.
std::optional<std::string> LocalHttpServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (support::equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

LocalHttpServer::LocalHttpServer(Handler handler, Loopback loopback)
    : handler_(std::move(handler)), loopback_(loopback) {
  const bool v6 = loopback == Loopback::ipv6;
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_storage address{};
  socklen_t length;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  // Port 0: a free port, chosen by the system.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind or listen failed");
  }
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // serve() polls the read end beside the listener, and a byte written by the destructor wakes it.
  std::array<int, 2> stop{};
  if (::pipe2(stop.data(), O_CLOEXEC) != 0) {
    ::close(listener_);
    throw std::runtime_error("pipe failed");
  }
  stopRead_ = stop[0];
  stopWrite_ = stop[1];
  // Started last, once every descriptor serve() uses exists.
  thread_ = std::thread([this] { serve(); });
}

// Joining before the closes keeps the thread from polling descriptors that are already closed.
LocalHttpServer::~LocalHttpServer() {
  char byte = 1;
  while (::write(stopWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(listener_);
  ::close(stopRead_);
  ::close(stopWrite_);
}

std::string LocalHttpServer::url(std::string_view path) const {
  const char* host = loopback_ == Loopback::ipv6 ? "[::1]" : "127.0.0.1";
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<LocalHttpServer::Request> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string LocalHttpServer::reply(int status,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   std::string_view body, bool withBody) {
  // The reason phrase is the same for every status code.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // "Connection: close" matches the server closing each connection after one reply.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (withBody) out.append(body);
  return out;
}

void LocalHttpServer::serve() {
  std::array<pollfd, 2> polls{pollfd{listener_, POLLIN, 0}, pollfd{stopRead_, POLLIN, 0}};
  for (;;) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before the listener, so a waiting connection cannot delay shutdown.
    if (polls[1].revents != 0) return;
    if (polls[0].revents == 0) continue;
    // Connections are handled one at a time, so a slow client holds back both the next accept and
    // the stop signal.
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    handle(connection);
    ::close(connection);
  }
}

void LocalHttpServer::handle(int connection) {
  std::string buffer;
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    // A client that closes before the blank line gets no reply, and nothing is recorded.
    if (!readMore(connection, buffer)) return;
  }
  Request request = parseHead(std::string_view(buffer).substr(0, headEnd));
  std::size_t bodyLength = 0;
  if (auto length = request.header("Content-Length")) bodyLength = std::stoul(*length);
  // With headEnd 40 and Content-Length 5, reading goes on until 49 bytes are buffered. An early
  // close keeps whatever body bytes arrived.
  while (buffer.size() < headEnd + 4 + bodyLength) {
    if (!readMore(connection, buffer)) break;
  }
  request.body = buffer.substr(headEnd + 4, bodyLength);
  // raw also keeps any bytes that arrived past the body in the same read.
  request.raw = buffer;
  {
    // The request is recorded before the handler runs, so requests() already shows it while the
    // reply is being written.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  writeAll(connection, handler_(request));
  ::shutdown(connection, SHUT_WR);
}

}  // namespace varn::mcp::fakes
