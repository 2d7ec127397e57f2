// Routing rules: matching, 404/405 with Allow, HEAD from GET, which layers cover what, mounts.

#include "net/router.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "net/query.hpp"
#include "net/run_handler.hpp"

namespace qm::net {
namespace {

using test::make_request;
using test::run_router;

Handler named(std::string name) {
  return [name](Request& req) -> boost::asio::awaitable<Response> {
    std::string body = name;
    for (const PathParam& p : req.params) body += " " + p.name + "=" + p.value;
    co_return Response::text(200, body);
  };
}

// A layer that records its name on the answer, so tests see which layers a request passed.
Layer tag(std::string name) {
  return [name](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
    Response r = co_await next(req);
    r.headers.add("x-layer", name);
    co_return r;
  };
}

Router table_router() {
  Router r;
  r.get("/health", named("health"));
  r.route("/api/templates/{template_id}/customisations", {Method::Post, Method::Put},
          named("customisations"));
  r.route("/admin/scene", {Method::Get, Method::Put}, named("scene"));
  r.get("/api/admin/sketchfab/imports/{id}", named("import"));
  r.post("/api/admin/sketchfab/imports/{id}/cancel", named("cancel"));
  r.get("/items/{id}", named("item"));
  r.get("/items/latest", named("latest"));
  r.route("/api/admin/trigger-graph", {Method::Get, Method::Put, Method::Post}, named("graph"));
  return r;
}

struct RouteCase {
  const char* name;
  Method method;
  std::string target;
  unsigned status;
  std::string body;
  std::string allow;  // expected Allow header, "" for none
};

class Routing : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routing, AnswersByMethodAndPath) {
  const Router router = table_router();
  const RouteCase& c = GetParam();
  Request req = make_request(c.method, c.target);
  Response r = run_router(router, req);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  const std::string* allow = r.headers.find("allow");
  EXPECT_EQ(allow ? *allow : "", c.allow);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    ::testing::Values(
        RouteCase{"Get", Method::Get, "/health", 200, "health", ""},
        RouteCase{"QueryIsNotPartOfThePath", Method::Get, "/health?x=1", 200, "health", ""},
        RouteCase{"HeadAnsweredByGet", Method::Head, "/health", 200, "health", ""},
        RouteCase{"TrailingSlashIsAnotherPath", Method::Get, "/health/", 404, "", ""},
        RouteCase{"UnknownPath", Method::Get, "/nothing", 404, "", ""},
        RouteCase{"WrongMethodListsGetAndHead", Method::Delete, "/health", 405, "", "GET,HEAD"},
        RouteCase{"PostAndPutShareOneHandler", Method::Put, "/api/templates/t1/customisations", 200,
                  "customisations template_id=t1", ""},
        RouteCase{"AllowInAttachOrder", Method::Get, "/api/templates/t1/customisations", 405, "", "POST,PUT"},
        RouteCase{"HeadFollowsGetInAllow", Method::Delete, "/admin/scene", 405, "", "GET,HEAD,PUT"},
        RouteCase{"ThreeMethods", Method::Patch, "/api/admin/trigger-graph", 405, "", "GET,HEAD,PUT,POST"},
        RouteCase{"UnnamedMethodIs405", Method::Other, "/health", 405, "", "GET,HEAD"},
        RouteCase{"ParamIsDecoded", Method::Get, "/api/admin/sketchfab/imports/a%20b", 200, "import id=a b",
                  ""},
        RouteCase{"PlusStaysInPath", Method::Get, "/api/admin/sketchfab/imports/a+b", 200, "import id=a+b",
                  ""},
        RouteCase{"LongerPath", Method::Post, "/api/admin/sketchfab/imports/x/cancel", 200, "cancel id=x",
                  ""},
        RouteCase{"EmptySegmentMatchesNoParam", Method::Get, "/api/admin/sketchfab/imports/", 404, "", ""},
        RouteCase{"LiteralWinsOverParam", Method::Get, "/items/latest", 200, "latest", ""},
        RouteCase{"ParamWhereNoLiteral", Method::Get, "/items/7", 200, "item id=7", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Router, UndecodableParamIsRefusedByThePathReader) {
  Router r;
  r.get("/models/{uid}", [](Request& req) -> boost::asio::awaitable<Response> {
    Extracted<std::string> uid = path_param(req, "uid");
    if (!uid) co_return std::move(uid).rejection();
    co_return Response::text(200, *uid);
  });
  Request bad = make_request(Method::Get, "/models/%FF");
  Response refused = run_router(r, bad);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(refused.body.starts_with("Invalid URL")) << refused.body;
  Request good = make_request(Method::Get, "/models/%C3%A9");
  EXPECT_EQ(run_router(r, good).body, "\xC3\xA9");
}

TEST(Router, LayersCoverWhatIsPresentWhenApplied) {
  Router inner;
  inner.get("/early", named("early"));
  inner.layer(tag("inner"));
  // Routes outside the inner layer join a router around it.
  Router r = Router::around(std::move(inner));
  r.get("/late", named("late"));
  r.layer(tag("outer"));
  r.mount("/authoring", named("static"));

  auto layers_of = [&](Method m, std::string target) {
    Request req = make_request(m, target);
    Response resp = run_router(r, req);
    std::string out;
    for (std::string_view v : resp.headers.values("x-layer")) out += std::string(v) + ";";
    return out;
  };
  // The inner layer answers first on the way out.
  EXPECT_EQ(layers_of(Method::Get, "/early"), "inner;outer;");
  EXPECT_EQ(layers_of(Method::Get, "/late"), "outer;");
  EXPECT_EQ(layers_of(Method::Post, "/late"), "outer;");
  // The inner 404 keeps its layers.
  EXPECT_EQ(layers_of(Method::Get, "/unknown"), "inner;outer;");
  EXPECT_EQ(layers_of(Method::Post, "/early"), "inner;outer;");
  EXPECT_EQ(layers_of(Method::Get, "/authoring/index.html"), "");
  EXPECT_EQ(layers_of(Method::Get, "/authoring"), "");
  // Only whole segments belong to a mount.
  EXPECT_EQ(layers_of(Method::Get, "/authoringx"), "inner;outer;");
}

// A route added after a layer would silently be outside it (a route after the admin gate would
// be public), so every way of adding one is refused; a mount is meant to sit outside.
TEST(Router, NothingButAMountMayFollowALayer) {
  const std::vector<std::pair<std::string, std::function<void(Router&)>>> additions = {
      {"route", [](Router& r) { r.get("/admin/late", named("late")); }},
      {"second method", [](Router& r) { r.put("/admin/early", named("put")); }},
      {"method list",
       [](Router& r) {
         r.route("/late", {Method::Get, Method::Post}, named("late"));
       }},
      {"merge",
       [](Router& r) {
         Router other;
         other.get("/admin/merged", named("merged"));
         r.merge(std::move(other));
       }},
      {"merge of fallback only",
       [](Router& r) {
         Router other;
         other.fallback(named("other"));
         r.merge(std::move(other));
       }},
      {"fallback", [](Router& r) { r.fallback(named("late")); }},
  };
  for (const auto& [name, add] : additions) {
    Router r;
    r.get("/admin/early", named("early"));
    r.layer(tag("gate"));
    EXPECT_THROW(add(r), std::logic_error) << name;
    // Nothing was added: the late path is still the layered 404.
    Request req = make_request(Method::Get, "/admin/late");
    const Response resp = run_router(r, req);
    EXPECT_EQ(resp.status, 404u) << name;
    EXPECT_EQ(resp.headers.values("x-layer").size(), 1u) << name;
  }
  Router r;
  r.get("/admin/early", named("early"));
  r.layer(tag("gate"));
  EXPECT_NO_THROW(r.mount("/authoring", named("static")));
  EXPECT_NO_THROW(r.layer(tag("second")));
}

TEST(Router, ListsEveryRouteWithItsMethodsAndEveryMount) {
  Router imports;
  imports.post("/api/admin/sketchfab/imports", named("import"));
  imports.layer(tag("own"));
  Router r = table_router();
  r.merge(std::move(imports));
  r.layer(tag("outer"));
  r.mount("/authoring", named("static"));

  std::vector<std::string> listed;
  for (const Router::Route& route : r.routes()) {
    std::string line = route.path_template;
    for (Method m : route.methods) line += " " + std::string(method_name(m));
    listed.push_back(line);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "/health GET",
                        "/api/templates/{template_id}/customisations POST PUT",
                        "/admin/scene GET PUT",
                        "/api/admin/sketchfab/imports/{id} GET",
                        "/api/admin/sketchfab/imports/{id}/cancel POST",
                        "/items/{id} GET",
                        "/items/latest GET",
                        "/api/admin/trigger-graph GET PUT POST",
                        "/api/admin/sketchfab/imports POST",
                    }));
  EXPECT_EQ(r.mount_prefixes(), std::vector<std::string>{"/authoring"});
}

TEST(Router, LayerCanAnswerWithoutCallingInward) {
  Router r;
  bool reached = false;
  r.get("/admin/x", [&](Request&) -> boost::asio::awaitable<Response> {
    reached = true;
    co_return Response::empty(200);
  });
  r.layer([](Request&, const Next&) -> boost::asio::awaitable<Response> { co_return Response::empty(403); });
  Request req = make_request(Method::Get, "/admin/x");
  EXPECT_EQ(run_router(r, req).status, 403u);
  EXPECT_FALSE(reached);
}

TEST(Router, FallbackAnswersUnknownPathsAndMergeKeepsLayers) {
  Router assets;
  assets.fallback(named("asset"));
  Request any = make_request(Method::Post, "/whatever/here");
  EXPECT_EQ(run_router(assets, any).body, "asset");

  Router imports;
  imports.get("/imports", named("imports"));
  imports.layer(tag("own"));
  Router main;
  main.get("/health", named("health"));
  main.merge(std::move(imports));
  main.layer(tag("outer"));
  Request req = make_request(Method::Get, "/imports");
  Response resp = run_router(main, req);
  EXPECT_EQ(resp.body, "imports");
  EXPECT_EQ(resp.headers.values("x-layer").size(), 2u);
}

TEST(Router, InvalidOrDuplicateRoutesAreRefusedAtBuildTime) {
  Router r;
  r.get("/a/{id}", named("a"));
  EXPECT_THROW(r.get("/a/{id}", named("again")), std::logic_error);
  EXPECT_THROW(r.get("/a/{other}", named("renamed")), std::logic_error);
  EXPECT_THROW(r.get("no-slash", named("x")), std::logic_error);
  EXPECT_THROW(r.get("/b/{}", named("x")), std::logic_error);
  EXPECT_THROW(r.get("/b/{open", named("x")), std::logic_error);
  EXPECT_THROW(r.get("/b/x{y}", named("x")), std::logic_error);
  EXPECT_NO_THROW(r.put("/a/{id}", named("put")));
  Router other;
  other.get("/a/{id}", named("clash"));
  EXPECT_THROW(r.merge(std::move(other)), std::logic_error);
}

}  // namespace
}  // namespace qm::net
