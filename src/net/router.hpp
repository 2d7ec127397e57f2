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
// - `layer` wraps every route, 404/405 answer and fallback present at that moment, and nothing
//   added later; the last layer applied is the outermost.
// - `mount` hands a whole path prefix to one handler outside every layer applied before it.
// - An invalid or duplicate route throws std::logic_error: a programming error found at start-up.
//
//   Router r;
//   r.get("/health", get_health).route("/admin/scene", {Method::Get, Method::Put}, scene);
//   r.layer(body_limit_layer(1 << 20));
//   r.layer(request_id_layer());
//   r.mount("/authoring", static_folder(folder));
//   Response resp = co_await r.handle(req);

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
  // Takes over `other`'s routes with the layers they already have. A path both routers hold is a
  // duplicate route.
  Router& merge(Router other);
  Router& layer(Layer layer);
  // `prefix` itself and every path below it ("/authoring", "/authoring/", "/authoring/a/b").
  Router& mount(std::string_view prefix, Handler handler);

  // Sets req.params; never throws for a request.
  boost::asio::awaitable<Response> handle(Request& req) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::net
