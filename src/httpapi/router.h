#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace velkin::httpapi {

// The values of a matched pattern's {name} segments, percent-decoded.
class PathValues {
 public:
  const std::string& get(std::string_view name) const;
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

using RouteHandler = std::function<void(const net::Request&, net::Response&, const PathValues&)>;

// A method-and-path pattern router with the rules clients of the standard
// pattern router rely on: "{name}" matches one segment, GET also serves
// HEAD, an unknown path is a plain-text 404, a known path under another
// method a plain-text 405 with Allow, and an unclean path is redirected to
// its clean form. Routes are registered before serving; dispatch is then
// read-only and safe from any thread.
class Router {
 public:
  // `pattern` is "METHOD /path/{name}/...".
  // `nonblocking` marks a handler that never waits on a store or the
  // network, so the host may run it on an I/O thread.
  void handle(std::string_view pattern, RouteHandler handler, bool nonblocking = false);
  void serve(const net::Request& request, net::Response& response) const;
  // Serves the request when that cannot block (the router's own answers, or
  // a nonblocking route); returns false, with nothing written, otherwise.
  bool try_serve_nonblocking(const net::Request& request, net::Response& response) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // literal text, or "{name}"
    RouteHandler handler;
    bool nonblocking = false;
  };
  bool dispatch(const net::Request& request, net::Response& response, bool nonblocking_only) const;
  std::vector<Route> routes_;
};

// Writes a plain-text error the way the standard library does.
void plain_error(net::Response& response, int status, std::string_view text);

}  // namespace velkin::httpapi
