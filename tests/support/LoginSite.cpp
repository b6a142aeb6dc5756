/*
 * Runs an in-process HTTP or HTTPS test site on cpp-httplib. The constructors create the server,
 * and serve() binds a free port, installs one handler for every GET and POST path and starts the
 * listening thread. Tests may register pages, redirects, challenges and hanging paths at any time.
 * The handler records each request, then copies the matching page under the mutex and builds the
 * answer outside it. The destructor wakes any hanging handlers before it stops the server and
 * joins the thread.
 */
#include "tests/support/LoginSite.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "support/Uri.hpp"

namespace varn::tests {
namespace {

// Reports every input event, so that typing shows up at the site without a submit.
constexpr const char* kReporter =
    "<script>document.addEventListener('input', (e) => navigator.sendBeacon('/typed', "
    "new URLSearchParams({[e.target.name || e.target.id || 'field']: e.target.value})), "
    "true);</script>";

}  // namespace

struct LoginSite::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  // Notified on each recorded request and again on closing, so waitFor() callers and handlers held
  // on a hanging path both wake here and re-check their own predicates.
  mutable std::condition_variable arrived;
  struct Page {
    std::string html;
    std::string next;
    std::map<std::string, std::string> headers;
    int status = 200;  // else: answered so, with `next` as the Location of a redirect
  };
  std::map<std::string, Page> pages;  // guarded by mutex
  std::set<std::string> hanging;      // guarded by mutex
  bool closing = false;               // guarded by mutex
  std::vector<Request> requests;      // guarded by mutex

  void record(const httplib::Request& req) {
    std::string query;
    // The query is everything after the first '?' of the raw target: "/login?a=1&b=2" gives
    // "a=1&b=2".
    if (const auto mark = req.target.find('?'); mark != std::string::npos) {
      query = req.target.substr(mark + 1);
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back({req.method, req.path, query, req.body, req.get_header_value("Host"),
                          req.get_header_value("Referer")});
    }
    // Notified after the lock is released, so waiters can take the mutex at once.
    arrived.notify_all();
  }
};

LoginSite::LoginSite(const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  serve(address);
}

LoginSite::LoginSite(const std::string& certificate, const std::string& key)
    : impl_(std::make_unique<Impl>()), scheme_("https") {
  impl_->server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
  serve("127.0.0.1");
}

std::pair<std::string, std::string> LoginSite::makeCertificate(const std::string& folder) {
  const std::string certificate = folder + "/site.crt";
  const std::string key = folder + "/site.key";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=www.example.com "
      "-addext subjectAltName=DNS:*.example.com -keyout '" +
      key + "' -out '" + certificate + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("login site: no certificate");
  return {certificate, key};
}

void LoginSite::serve(const std::string& address) {
  authority_ = address.find(':') == std::string::npos ? address : "[" + address + "]";
  const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->record(req);
    Impl::Page page;
    {
      std::unique_lock lock(impl_->mutex);
      // Checked before the page lookup, so a hung path is recorded but never answered. The wait
      // ends only when the destructor sets closing, and the response is left as it was.
      if (impl_->hanging.contains(req.path)) {
        impl_->arrived.wait(lock, [&] { return impl_->closing; });
        return;
      }
      const auto found = impl_->pages.find(req.path);
      if (found == impl_->pages.end()) {
        // Beacons to "/typed" get 204 unless a page is registered there; any other unknown path
        // gets 404.
        res.status = req.path == "/typed" ? 204 : 404;
        return;
      }
      // A copy, so the response is built without holding the mutex.
      page = found->second;
    }
    // Redirects and challenges are answered the same way for every method: the page headers, then
    // the Location when there is one.
    if (page.status != 200) {
      res.status = page.status;
      for (const auto& [name, value] : page.headers) res.set_header(name, value);
      if (!page.next.empty()) res.set_header("Location", page.next);
      if (!page.html.empty()) res.set_content(page.html, "text/html; charset=utf-8");
      return;
    }
    // A POST to a page without `next` falls through and gets the page itself.
    if (req.method == "POST" && !page.next.empty()) {
      res.status = 303;
      res.set_header("Location", page.next);
      return;
    }
    for (const auto& [name, value] : page.headers) res.set_header(name, value);
    // A script (a service worker, say) goes as it is.
    if (req.path.ends_with(".js")) {
      res.set_content(page.html, "text/javascript");
    } else {
      const auto type = page.headers.find("Content-Type");
      res.set_content(page.html + kReporter,
                      type == page.headers.end() ? "text/html; charset=utf-8" : type->second);
    }
  };
  impl_->server->Get(".*", serve);
  impl_->server->Post(".*", serve);
  // Returns the port the system chose. Zero or less means the bind failed.
  port_ = impl_->server->bind_to_any_port(address);
  if (port_ <= 0) throw std::runtime_error("login site: bind failed");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // The socket listens already; waiting until the loop runs keeps a quick stop() from missing it.
  while (!impl_->server->is_running()) std::this_thread::yield();
}

// closing is set under the lock and then notified, so handlers waiting on a hanging path return
// before stop() and join().
LoginSite::~LoginSite() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closing = true;
  }
  impl_->arrived.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

void LoginSite::page(const std::string& path, const std::string& html, const std::string& next,
                     const std::map<std::string, std::string>& headers) {
  std::lock_guard lock(impl_->mutex);
  // Registering a path again replaces its page. Status stays 200 here.
  impl_->pages.insert_or_assign(path, Impl::Page{html, next, headers});
}

void LoginSite::redirect(const std::string& path, int status, const std::string& location) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages.insert_or_assign(path, Impl::Page{"", location, {}, status});
}

void LoginSite::challenge(const std::string& path, const std::string& html) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages.insert_or_assign(
      path, Impl::Page{html, "", {{"WWW-Authenticate", "Basic realm=\"intranet\""}}, 401});
}

void LoginSite::hang(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->hanging.insert(path);
}

std::string LoginSite::url(const std::string& path) const {
  return scheme_ + "://" + authority_ + ":" + std::to_string(port_) + path;
}

std::string LoginSite::localhostURL(const std::string& path) const {
  return scheme_ + "://localhost:" + std::to_string(port_) + path;
}

std::vector<LoginSite::Request> LoginSite::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<LoginSite::Request> LoginSite::requestsTo(const std::string& path) const {
  std::vector<Request> out;
  // requests() returns a copy, so its items can be moved out and no lock is held while filtering.
  for (Request& request : requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

bool LoginSite::waitFor(const std::string& path, std::size_t count,
                        std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  // Recounts every request to `path` on each wake. Returns false when the deadline passes first.
  return impl_->arrived.wait_for(lock, deadline, [&] {
    std::size_t seen = 0;
    for (const Request& request : impl_->requests) seen += request.path == path ? 1 : 0;
    return seen >= count;
  });
}

std::string formValue(const std::string& form, const std::string& name) {
  std::string spaced = form;
  // '+' becomes a space before decoding, so "user=a+b&pw=x%2B" gives "a b" for user and "x+" for
  // pw.
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  for (const support::QueryItem& item : support::queryItems(spaced)) {
    // The first item with the name wins. A name sent without '=' gives "".
    if (item.name == name) return item.value.value_or("");
  }
  return "";
}

}  // namespace varn::tests
