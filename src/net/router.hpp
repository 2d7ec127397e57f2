#pragma once
// Routes a request by method and path template to a handler, with layers around what is
// registered so far.
//
// Rules the services rely on:
// - A template is matched segment by segment; "{name}" matches one non-empty segment, handed over
//   percent-decoded. "/health/" does not match "/health". Literal segments win over parameters.
// - A GET route also answers HEAD (the session leaves the body out).
// - Unknown path: the fallback if one is set, else 404 with an empty body.
// - Known path, other method: 405, empty body, `Allow` listing the methods in the order they were
//   attached, joined by "," (HEAD right after GET).
// - `layer` wraps every route, 404/405 answer, fallback and mount present at that moment; the last
//   layer applied is the outermost.
// - Once a layer is applied, no route, merge or fallback may follow (it would sit outside that
//   layer: a route merged after the admin gate would be public). Routes that must stay outside
//   some layers join a router built explicitly `around` the layered one.
// - `mount` hands a whole path prefix to one handler outside every layer applied before it; it is
//   the one addition allowed after a layer.
// - An invalid or duplicate route, or one added after a layer, throws std::logic_error: a
//   programming error found at start-up.
//
//   Router r;
//   r.get("/health", get_health).route("/admin/scene", {Method::Get, Method::Put}, scene);
//   r.layer(body_limit_layer(1 << 20));
//   Router outer = Router::around(std::move(r));
//   outer.merge(std::move(unlimited_routes));              // outside the body limit
//   outer.layer(request_id_layer());
//   outer.mount("/authoring", static_folder(folder));
//   Response resp = co_await outer.handle(req);

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/handler.hpp"

namespace qm::net {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Attaches `handler` to the path for each method, in the order given.
  Router& route(std::string_view path_template, std::initializer_list<Method> methods, Handler handler);
  Router& route(std::string_view path_template, Method method, Handler handler);
  Router& get(std::string_view path_template, Handler handler);
  Router& post(std::string_view path_template, Handler handler);
  Router& put(std::string_view path_template, Handler handler);
  Router& patch(std::string_view path_template, Handler handler);
  Router& del(std::string_view path_template, Handler handler);

  // Answers every request that matches no path (replaces the 404 answer).
  Router& fallback(Handler handler);
  // Takes over `other`'s routes, mounts and fallback with the layers they already have. A path
  // both routers hold is a duplicate route; both having a fallback is an error. `other`'s plain
  // 404 answer does not come along.
  Router& merge(Router other);
  // A router that answers exactly as `inner` does (routes, mounts, 404 and 405 answers, with
  // inner's layers) and takes further routes, which lie outside inner's layers. The one way to
  // place routes outside some layers and inside others.
  static Router around(Router inner);
  Router& layer(Layer layer);
  // `prefix` itself and every path below it ("/authoring", "/authoring/", "/authoring/a/b").
  Router& mount(std::string_view prefix, Handler handler);

  // What the router serves, for checks over a whole table: each path template with its methods
  // in attach order (HEAD is answered for GET without being listed), in registration order.
  struct Route {
    std::string path_template;
    std::vector<Method> methods;
  };
  std::vector<Route> routes() const;
  std::vector<std::string> mount_prefixes() const;

  // Sets req.params; never throws for a request.
  boost::asio::awaitable<Response> handle(Request& req) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::net
