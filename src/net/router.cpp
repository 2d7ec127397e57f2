#include "net/router.hpp"

#include <stdexcept>
#include <utility>

#include "net/query.hpp"

namespace qm::net {

namespace {

struct Segment {
  bool is_param = false;
  std::string text;  // literal text, or the parameter name
};

// Splits "/a/b" into {"a","b"}; "/" gives no segment, "/a/" gives {"a",""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  if (path.empty()) return out;
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<Segment> parse_template(std::string_view text) {
  if (text.empty() || text.front() != '/')
    throw std::logic_error("route must begin with '/': " + std::string(text));
  std::vector<Segment> out;
  for (std::string_view part : split_path(text)) {
    if (!part.empty() && part.front() == '{') {
      if (part.size() < 3 || part.back() != '}' ||
          part.substr(1, part.size() - 2).find_first_of("{}/") != std::string_view::npos)
        throw std::logic_error("invalid route parameter in " + std::string(text));
      out.push_back({true, std::string(part.substr(1, part.size() - 2))});
    } else {
      if (part.find_first_of("{}") != std::string_view::npos)
        throw std::logic_error("invalid route segment in " + std::string(text));
      out.push_back({false, std::string(part)});
    }
  }
  return out;
}

// Same shape: equal literals at the same places and parameters at the same places.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_param != b[i].is_param) return false;
    if (!a[i].is_param && a[i].text != b[i].text) return false;
  }
  return true;
}

Handler wrap(Handler inner, Layer layer) {
  // Not a coroutine itself: the layer's coroutine refers to `inner`, which the router keeps alive
  // for as long as it serves.
  return [inner = std::move(inner), layer = std::move(layer)](Request& req) { return layer(req, inner); };
}

boost::asio::awaitable<Response> answer_not_found(Request&) { co_return Response::empty(404); }

}  // namespace

struct Router::Impl {
  struct Entry {
    std::string text;
    std::vector<Segment> segments;
    std::vector<std::pair<Method, Handler>> methods;  // attach order
    std::shared_ptr<std::string> allow = std::make_shared<std::string>();
    Handler method_not_allowed;

    void refresh_allow() {
      std::string out;
      bool has_head = false;
      for (const auto& m : methods) has_head = has_head || m.first == Method::Head;
      for (const auto& m : methods) {
        if (!out.empty()) out += ',';
        out += method_name(m.first);
        if (m.first == Method::Get && !has_head) out += ",HEAD";
      }
      *allow = std::move(out);
    }
  };
  struct Mount {
    std::string prefix;
    Handler handler;
  };

  std::vector<std::shared_ptr<Entry>> entries;
  std::vector<Mount> mounts;
  Handler not_found = answer_not_found;
  bool custom_fallback = false;
  // Set by the first layer: from then on nothing may be routed, merged or set as fallback.
  bool layered = false;

  void refuse_after_layer(std::string_view what) const {
    if (layered) {
      throw std::logic_error(std::string(what) +
                             " added after a layer would be outside it: add it before the layers, or to a "
                             "Router::around the layered router");
    }
  }

  Entry& entry_for(std::string_view text) {
    std::vector<Segment> segments = parse_template(text);
    for (auto& e : entries) {
      if (same_shape(e->segments, segments)) {
        if (e->text != text)
          throw std::logic_error("route " + std::string(text) + " conflicts with " + e->text);
        return *e;
      }
    }
    auto e = std::make_shared<Entry>();
    e->text = std::string(text);
    e->segments = std::move(segments);
    e->method_not_allowed = [allow = e->allow](Request&) -> boost::asio::awaitable<Response> {
      Response r = Response::empty(405);
      r.headers.set("allow", *allow);
      co_return r;
    };
    entries.push_back(e);
    return *e;
  }

  void attach(std::string_view text, Method method, Handler handler) {
    if (method == Method::Other) throw std::logic_error("cannot route on an unnamed method");
    if (!handler) throw std::logic_error("empty handler for " + std::string(text));
    refuse_after_layer("route " + std::string(method_name(method)) + " " + std::string(text));
    Entry& e = entry_for(text);
    for (const auto& m : e.methods) {
      if (m.first == method)
        throw std::logic_error("duplicate route " + std::string(method_name(method)) + " " + e.text);
    }
    e.methods.emplace_back(method, std::move(handler));
    e.refresh_allow();
  }

  // Best match: literal segments win over parameters at the first place they differ.
  const Entry* match(const std::vector<std::string_view>& parts) const {
    const Entry* best = nullptr;
    for (const auto& e : entries) {
      if (e->segments.size() != parts.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < parts.size() && ok; ++i) {
        const Segment& s = e->segments[i];
        ok = s.is_param ? !parts[i].empty() : s.text == parts[i];
      }
      if (!ok) continue;
      if (best == nullptr) {
        best = e.get();
        continue;
      }
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (best->segments[i].is_param != e->segments[i].is_param) {
          if (!e->segments[i].is_param) best = e.get();
          break;
        }
      }
    }
    return best;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view path_template, std::initializer_list<Method> methods,
                      Handler handler) {
  for (Method m : methods) impl_->attach(path_template, m, handler);
  return *this;
}
Router& Router::route(std::string_view path_template, Method method, Handler handler) {
  impl_->attach(path_template, method, std::move(handler));
  return *this;
}
Router& Router::get(std::string_view t, Handler h) { return route(t, Method::Get, std::move(h)); }
Router& Router::post(std::string_view t, Handler h) { return route(t, Method::Post, std::move(h)); }
Router& Router::put(std::string_view t, Handler h) { return route(t, Method::Put, std::move(h)); }
Router& Router::patch(std::string_view t, Handler h) { return route(t, Method::Patch, std::move(h)); }
Router& Router::del(std::string_view t, Handler h) { return route(t, Method::Delete, std::move(h)); }

Router& Router::fallback(Handler handler) {
  if (!handler) throw std::logic_error("empty fallback handler");
  impl_->refuse_after_layer("fallback");
  impl_->not_found = std::move(handler);
  impl_->custom_fallback = true;
  return *this;
}

Router& Router::merge(Router other) {
  impl_->refuse_after_layer(other.impl_->entries.empty()
                                ? std::string("merged router")
                                : "merged route " + other.impl_->entries.front()->text);
  for (auto& e : other.impl_->entries) {
    for (const auto& mine : impl_->entries) {
      if (same_shape(mine->segments, e->segments))
        throw std::logic_error("merged route " + e->text + " is already routed");
    }
    impl_->entries.push_back(std::move(e));
  }
  for (auto& m : other.impl_->mounts) impl_->mounts.push_back(std::move(m));
  if (other.impl_->custom_fallback) {
    if (impl_->custom_fallback) throw std::logic_error("both merged routers have a fallback");
    impl_->not_found = std::move(other.impl_->not_found);
    impl_->custom_fallback = true;
  }
  return *this;
}

Router Router::around(Router inner) {
  // The same routes, mounts and answers; only the bar on adding more is lifted, since whatever is
  // added now is plainly outside the layers applied so far.
  inner.impl_->layered = false;
  return inner;
}

Router& Router::layer(Layer layer) {
  if (!layer) throw std::logic_error("empty layer");
  for (auto& e : impl_->entries) {
    for (auto& m : e->methods) m.second = wrap(std::move(m.second), layer);
    e->method_not_allowed = wrap(std::move(e->method_not_allowed), layer);
  }
  for (auto& m : impl_->mounts) m.handler = wrap(std::move(m.handler), layer);
  impl_->not_found = wrap(std::move(impl_->not_found), layer);
  impl_->layered = true;
  return *this;
}

Router& Router::mount(std::string_view prefix, Handler handler) {
  if (prefix.size() < 2 || prefix.front() != '/' || prefix.back() == '/')
    throw std::logic_error("invalid mount prefix " + std::string(prefix));
  if (!handler) throw std::logic_error("empty mount handler");
  impl_->mounts.push_back({std::string(prefix), std::move(handler)});
  return *this;
}

std::vector<Router::Route> Router::routes() const {
  std::vector<Route> out;
  out.reserve(impl_->entries.size());
  for (const auto& e : impl_->entries) {
    Route route{e->text, {}};
    for (const auto& m : e->methods) route.methods.push_back(m.first);
    out.push_back(std::move(route));
  }
  return out;
}

std::vector<std::string> Router::mount_prefixes() const {
  std::vector<std::string> out;
  for (const auto& m : impl_->mounts) out.push_back(m.prefix);
  return out;
}

boost::asio::awaitable<Response> Router::handle(Request& req) const {
  std::string_view path = req.path;
  for (const auto& m : impl_->mounts) {
    if (path.starts_with(m.prefix) && (path.size() == m.prefix.size() || path[m.prefix.size()] == '/'))
      return m.handler(req);
  }
  const std::vector<std::string_view> parts = split_path(path);
  const Impl::Entry* entry = impl_->match(parts);
  if (entry == nullptr) return impl_->not_found(req);

  req.params.clear();
  req.params_invalid = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!entry->segments[i].is_param) continue;
    std::optional<std::string> decoded = percent_decode_segment(parts[i]);
    if (!decoded) {
      req.params_invalid = true;
      decoded = std::string(parts[i]);
    }
    req.params.push_back({entry->segments[i].text, std::move(*decoded)});
  }

  const Handler* chosen = nullptr;
  const Handler* get = nullptr;
  for (const auto& m : entry->methods) {
    if (m.first == req.method && req.method != Method::Other) chosen = &m.second;
    if (m.first == Method::Get) get = &m.second;
  }
  if (chosen == nullptr && req.method == Method::Head) chosen = get;
  if (chosen == nullptr) return entry->method_not_allowed(req);
  return (*chosen)(req);
}

}  // namespace qm::net
