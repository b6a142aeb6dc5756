#pragma once

// A small web site of login pages for the fill and login tests and the login benchmark: pages
// served on a free port of 127.0.0.1 (reachable as http://127.0.0.1:<port> and, a second origin,
// http://localhost:<port>) or of another loopback address, forms posted to it, and a record of
// every request it received.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ServerProcess.hpp"

namespace varn::tests {

// cpp-httplib on threads of its own, from construction to destruction. Thread-safe.
class LoginSite final {
 public:
  // One request as it arrived.
  struct Request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // "a=1&b=2" as sent, "" without one
    std::string body;
    std::string host;     // the Host header
    std::string referer;  // the Referer header, "" without one
  };

  // Over plain http on `address` (an IPv4 or IPv6 address, "::1" say); or, with `certificate`
  // and `key` (PEM files), over TLS as https on 127.0.0.1.
  explicit LoginSite(const std::string& address = "127.0.0.1");
  LoginSite(const std::string& certificate, const std::string& key);
  ~LoginSite();
  LoginSite(const LoginSite&) = delete;
  LoginSite& operator=(const LoginSite&) = delete;

  // Serves `html` at `path` (GET) with `headers` (a Content-Type among them replaces the usual
  // UTF-8 HTML one); a POST to `path` is recorded and answered with a redirect (303) to `next`
  // when given, else with the page itself. Every page gets a script that reports
  // each input event to "/typed" (the field's name and value), so a test sees what was typed into
  // a page even when nothing is submitted. A path ending in ".js" is served as a script, as it is.
  // Pages can be added at any time.
  void page(const std::string& path, const std::string& html, const std::string& next = "",
            const std::map<std::string, std::string>& headers = {});
  // Requests to `path`, of any method, are answered `status` (a redirect: 301, 302, 307...) with
  // `location` as the Location.
  void redirect(const std::string& path, int status, const std::string& location);
  // Requests to `path` are answered 401 with a Basic authentication challenge and `html`.
  void challenge(const std::string& path, const std::string& html);
  // Requests to `path` get no answer until the site is destroyed (a server that hangs).
  void hang(const std::string& path);

  [[nodiscard]] int port() const noexcept { return port_; }
  // "http://<address>:<port>" + path ("[::1]" for ::1; "https:" over TLS), and the same on
  // "localhost".
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] std::string localhostURL(const std::string& path) const;

  // Writes a self-signed certificate for "*.example.com" and its key (by the openssl command) as
  // "<folder>/site.crt" and "<folder>/site.key"; returns their paths.
  [[nodiscard]] static std::pair<std::string, std::string> makeCertificate(
      const std::string& folder);

  // Every request so far (the reports to "/typed" included), in arrival order.
  [[nodiscard]] std::vector<Request> requests() const;
  // The requests to `path`.
  [[nodiscard]] std::vector<Request> requestsTo(const std::string& path) const;
  // Blocks until `path` has been requested at least `count` times, at most `deadline`.
  bool waitFor(const std::string& path, std::size_t count = 1,
               std::chrono::milliseconds deadline = kFailureGuard) const;

 private:
  struct Impl;
  void serve(const std::string& address);

  std::unique_ptr<Impl> impl_;
  std::string authority_;  // the address as a URL writes it
  int port_ = 0;
  std::string scheme_ = "http";
};

// The value of form field `name` in an "a=1&b=2" body or query (percent-decoded, "+" a space);
// "" when absent.
[[nodiscard]] std::string formValue(const std::string& form, const std::string& name);

}  // namespace varn::tests
