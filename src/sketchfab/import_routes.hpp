#pragma once
// The three import endpoints: start a job (202 with its queued record), read a job, cancel a job.
// They answer at once; the import runs in a task of its own (import_runner.hpp).

#include <memory>

#include "net/handler.hpp"
#include "sketchfab/local_state.hpp"

namespace qm::sketchfab {

// POST /api/admin/sketchfab/imports
net::Handler start_import_handler(std::shared_ptr<const SketchfabLocalState> state);
// GET /api/admin/sketchfab/imports/{id}
net::Handler import_job_handler(std::shared_ptr<const SketchfabLocalState> state);
// POST /api/admin/sketchfab/imports/{id}/cancel
net::Handler cancel_import_handler(std::shared_ptr<const SketchfabLocalState> state);

}  // namespace qm::sketchfab
