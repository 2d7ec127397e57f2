/*
 * Checks the texts a TriggerGraphError gives for its two kinds: a validation failure holding a
 * list of issues, and a wrapped persistence DocumentError. display, debug_form and source are
 * compared with fixed strings or with the wrapped error's own results.
 */
#include "trigger_graph/error.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace qm::trigger_graph {
namespace {

TEST(TriggerGraphErrorTest, ValidationTextsCarryTheIssueList) {
  const TriggerGraphError error(TriggerGraphError::Validation{
      {TriggerGraphIssue::missing_target("action.x"), TriggerGraphIssue::orphan("trigger.y")}});
  EXPECT_EQ(error.display(),
            R"(trigger graph validation failed: [MissingTarget("action.x"), Orphan("trigger.y")])");
  EXPECT_EQ(error.debug_form(), R"(Validation([MissingTarget("action.x"), Orphan("trigger.y")]))");
  // A validation failure wraps no underlying error, so its source is empty.
  EXPECT_EQ(error.source(), std::nullopt);
}

TEST(TriggerGraphErrorTest, DocumentErrorsKeepTheStoreTexts) {
  const TriggerGraphError wrapped{persistence::DocumentError(persistence::DocumentError::Checksum{})};
  EXPECT_EQ(wrapped.display(), "document checksum mismatch");
  EXPECT_EQ(wrapped.debug_form(), "Document(Checksum)");
  EXPECT_EQ(wrapped.source(), std::nullopt);

  // An Io error carries a system error code and so has a source. The wrapper passes display and
  // source through unchanged, and debug_form only adds the Document( ) frame.
  const persistence::DocumentError io(
      persistence::DocumentError::Io{std::make_error_code(std::errc::permission_denied)});
  const TriggerGraphError wrapped_io(io);
  EXPECT_EQ(wrapped_io.display(), io.display());
  EXPECT_EQ(wrapped_io.debug_form(), "Document(" + io.debug_form() + ")");
  EXPECT_EQ(wrapped_io.source(), io.source());
  EXPECT_NE(wrapped_io.source(), std::nullopt);
}

}  // namespace
}  // namespace qm::trigger_graph
