// A real browser against the authoring router: headless Chromium, driven from Node, loads a page
// served under /authoring, takes a session, follows /admin/changes through EventSource and saves
// the scene with the session's CSRF token and the project header. This checks what no hand-made
// client can: that cookies, the CSRF rule and the event stream work as a browser applies them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "http/authoring_server.hpp"
#include "http/router.hpp"
#include "persistence/scene.hpp"
#include "support/child_process.hpp"

namespace qm::http {
namespace {

namespace fs = std::filesystem;

// Where scripts/install-deps puts the browser and the driver's Node packages.
const fs::path kBrowserTests = QM_BROWSER_TESTS_DIR;
const fs::path kChromium = "/usr/bin/chromium";

TEST(BrowserSession, PageSavesTheSceneAndSeesTheWorkspaceThenTheSceneEvent) {
  ASSERT_TRUE(fs::exists(kChromium)) << "Chromium is missing: run scripts/install-deps";
  ASSERT_TRUE(fs::exists(kBrowserTests / "node_modules" / "puppeteer-core"))
      << "the browser driver is missing: run scripts/install-deps";

  test::ManualClock clock;
  test::TestState state(std::string(test::kNativeToken), kBrowserTests / "page");
  test::AuthoringServer server([&](std::uint16_t port) {
    return build_authoring_router(state.state().clone(), {.authoring_port = port, .now = clock.function()});
  });

  qm::test::ChildProcess driver(
      {.program = "node",
       .args = {(kBrowserTests / "scene_events.mjs").string(),
                "http://127.0.0.1:" + std::to_string(server.v4_port()), kChromium.string()},
       .environment = std::nullopt,
       .working_directory = kBrowserTests});
  const auto exit = driver.wait_for_exit(std::chrono::minutes(2));
  ASSERT_TRUE(exit) << "the driver did not finish\n" << driver.stdout_text() << driver.stderr_text();
  EXPECT_EQ(exit->exit_code, 0) << driver.stdout_text() << driver.stderr_text();

  // The save landed in the project the page named, once.
  auto stored = persistence::load_scene_document_blocking(state.data_dir() / "workspaces" / "browser-demo" /
                                                          "scene.doc");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->revision, 1u);
}

}  // namespace
}  // namespace qm::http
