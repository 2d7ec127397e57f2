#pragma once
// The layers of the authoring listener around its route table, and what each covers. A request
// meets them from the outside in:
//
//   request id  >  admin security  >  workspace identity  >  [model-import routes]  >  CORS  >
//   1 MiB body limit  >  table
//
// Each layer also covers the router's own 404 and 405 answers, so an unknown path under /admin/
// from a LAN peer is a 403, and a 405 carries CORS headers and a request id. The model-import
// routes lie outside CORS and the 1 MiB limit (they have a larger limit of their own). The
// authoring folder is mounted outside every layer: its files carry no request id.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "http/security.hpp"
#include "net/router.hpp"

namespace qm::http {

inline constexpr std::size_t kAuthoringBodyLimit = 1024 * 1024;

// `workspace_identity` (when given) sits between admin security and the model-import routes.
net::Router wrap_authoring_routes(net::Router table, net::Router model_import_routes,
                                  const AdminAccess& access,
                                  const std::optional<std::filesystem::path>& authoring_dir,
                                  net::Layer workspace_identity = {});

}  // namespace qm::http
