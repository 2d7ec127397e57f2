/*
 * Tests IfxWatcher, which watches one IFX file and runs a pass when it changes. A pass waits for
 * the file to settle, wires any unwired buttons, keeps the original bytes in a backup and rewrites
 * the file in its own encoding. It then reconciles the shared ActiveRegistry, writes registry.doc,
 * logs diagnostics and publishes change events. reconcile_ifx_once runs one pass and returns the
 * fingerprint to remember, or nothing so the next tick tries again. wait_for_stable_ifx does the
 * settling re-reads, and run_ifx_watcher_task loops over both on a real clock. Tests replace the
 * fingerprint reader and the hooks to make reads and saves happen at chosen moments.
 */
#include "registry/watcher/ifx_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "async/task_group.hpp"
#include "json/writer.hpp"
#include "registry/ifx_text.hpp"
#include "registry/store.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_for.hpp"

namespace qm::registry {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One bridge and two buttons: one with no Attachments and one with an empty self-closing
// Attachments. Both can be wired, giving 2 eligible and 2 wired.
const std::string kExperience =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Experience Id=\"3f1c0b0e-2a5e-4b55-9a27-2c0f3a9c6d10\">\n"
    "  <ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\"bridge\" />\n"
    "  <Asset Visual=\"Button\" Name=\"Start\" Id=\"b1\">\n"
    "  </Asset>\n"
    "  <Asset Visual=\"Button\" Name=\"Stop\" Id=\"b2\">\n"
    "    <Attachments />\n"
    "  </Asset>\n"
    "</Experience>\n";

// Reads in binary so byte order markers, zero bytes and CR characters compare exactly.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates so a shorter write cannot leave old bytes behind.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// "level|message|detail" of every entry, in order.
std::vector<std::string> entries(const diagnostics::DiagnosticsLog& log) {
  std::vector<std::string> out;
  for (const auto& entry : log.snapshot()) {
    out.push_back(std::string(diagnostics::diagnostic_level_word(entry.level)) + "|" + entry.message + "|" +
                  (entry.detail ? json::write_compact(*entry.detail) : ""));
  }
  return out;
}

// Drains whatever is queued without waiting, keeping only ChangeEvent items as "kind payload".
std::vector<std::string> change_kinds(events::ChangeFeed::Channel::Receiver& stream) {
  std::vector<std::string> out;
  while (auto received = stream.try_recv()) {
    if (auto* event = std::get_if<events::ChangeEvent>(&*received)) {
      out.push_back(event->kind + " " + json::write_compact(event->payload));
    }
  }
  return out;
}

class IfxWatcherTest : public ::testing::Test {
 protected:
  // Every test watches lobby.ifx and writes registry.doc in its own temp folder. The third timing
  // value is the number of settling re-reads; the settling test counts 5.
  IfxWatcher make_watcher() {
    return IfxWatcher{
        folder_ / "lobby.ifx",         folder_ / "registry.doc", registry_, diagnostics_, changes_, blocking_,
        IfxWatcherTiming{5ms, 5ms, 5}, read_ifx_fingerprint,     {}};
  }

  // Stands in for a finished settling wait: the current fingerprint, marked stable. It gives
  // nullopt when the file cannot be read.
  std::optional<SettledIfx> settled_now() {
    auto fingerprint = read_ifx_fingerprint(folder_ / "lobby.ifx");
    if (!fingerprint) return std::nullopt;
    return SettledIfx{*fingerprint, true};
  }

  std::optional<IfxFingerprint> run_once(IfxWatcher& watcher, const std::optional<SettledIfx>& settled) {
    return test::run_coroutine(reconcile_ifx_once(watcher, settled), 2);
  }

  test::TempFolder folder_;
  // The registry starts with no snapshot, so any snapshot seen later came from a pass.
  std::shared_ptr<ActiveRegistry> registry_ = std::make_shared<ActiveRegistry>(std::nullopt);
  diagnostics::DiagnosticsLog diagnostics_{500};
  events::ChangeFeed changes_ = events::create_change_feed(events::ChangeFeed::kCapacity);
  std::shared_ptr<async::BlockingPool> blocking_ = std::make_shared<async::BlockingPool>(2);
};

struct EncodingCase {
  const char* name;
  IfxEncoding encoding;
};

class IfxWatcherEncoding : public IfxWatcherTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(IfxWatcherEncoding, WiresBacksUpAndRefreshesKeepingTheEncoding) {
  // The same experience is encoded in the case's encoding, so each case starts from different
  // bytes but the same text.
  const std::string original = encode_ifx_text(kExperience, GetParam().encoding);
  const fs::path ifx = folder_.write_file("lobby.ifx", original);
  auto stream = changes_.subscribe();
  IfxWatcher watcher = make_watcher();

  auto remembered = run_once(watcher, settled_now());

  // The backup holds the author's bytes exactly, marker and byte order included.
  EXPECT_EQ(read_bytes(ifx_backup_path(ifx)), original);
  const std::string rewritten = read_bytes(ifx);
  auto decoded = decode_ifx_text(rewritten);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->encoding, GetParam().encoding);
  EXPECT_NE(decoded->text.find("Name=\"reportQuillmereOff\""), std::string::npos);
  // Remembering the rewritten file's fingerprint is what stops the watcher treating its own write
  // as a new change.
  EXPECT_EQ(remembered, read_ifx_fingerprint(ifx).value()) << "the fingerprint after its own rewrite";

  // Wiring is logged before reconciliation, and the registry sees both buttons as active.
  EXPECT_EQ(
      entries(diagnostics_),
      (std::vector<std::string>{
          "info|Quillmere button bindings added to saved IFX|{\"eligibleButtons\":2,\"wiredButtons\":2}",
          "info|IFX registry reconciled|{\"activeButtons\":2}"}));
  EXPECT_EQ(change_kinds(stream), (std::vector<std::string>{"registry {\"activeButtons\":2}"}));
  ASSERT_TRUE(registry_->snapshot());
  EXPECT_EQ(registry_->snapshot()->active_buttons(), 2u);
  // The first reconciliation writes registry.doc at revision 1.
  EXPECT_NE(read_bytes(folder_ / "registry.doc").find("\"revision\": 1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Encodings, IfxWatcherEncoding,
                         ::testing::Values(EncodingCase{"Utf8", IfxEncoding::Utf8},
                                           EncodingCase{"Utf8Bom", IfxEncoding::Utf8Bom},
                                           EncodingCase{"Utf16LeBom", IfxEncoding::Utf16LeBom},
                                           EncodingCase{"Utf16BeBom", IfxEncoding::Utf16BeBom},
                                           EncodingCase{"Utf16Le", IfxEncoding::Utf16Le}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IfxWatcherTest, AFileThatNeverSettledIsNotWrittenButStillRefreshed) {
  const fs::path ifx = folder_.write_file("lobby.ifx", kExperience);
  IfxWatcher watcher = make_watcher();
  auto fingerprint = read_ifx_fingerprint(ifx).value();

  // With stable false the text is still read and reconciled, but nothing is written. The two
  // buttons are unwired, so the registry has 0 active.
  auto remembered = run_once(watcher, SettledIfx{fingerprint, false});

  EXPECT_EQ(read_bytes(ifx), kExperience);
  EXPECT_FALSE(fs::exists(ifx_backup_path(ifx)));
  EXPECT_FALSE(remembered) << "the next tick must try again";
  EXPECT_EQ(entries(diagnostics_),
            (std::vector<std::string>{"info|IFX registry reconciled|{\"activeButtons\":0}"}));
}

// A file still being written never gives two equal readings: the wait gives up after its re-reads
// without calling it settled; two equal readings end it at once.
TEST_F(IfxWatcherTest, SettlingWaitTellsASettledFileFromOneStillChanging) {
  IfxWatcher watcher = make_watcher();
  std::atomic<std::uint64_t> reads = 0;
  // The reported length rises on every read, so no two readings are ever equal.
  watcher.read_fingerprint = [&reads](const fs::path&) -> Expected<IfxFingerprint, std::error_code> {
    return IfxFingerprint{++reads, 1};
  };
  auto growing = test::run_coroutine(wait_for_stable_ifx(watcher));
  ASSERT_TRUE(growing);
  EXPECT_FALSE(growing->stable);
  // One first reading plus the five re-reads from the timing; giving up still returns the last
  // fingerprint, marked unstable.
  EXPECT_EQ(reads, 6u) << "one reading and five re-reads";

  reads = 0;
  watcher.read_fingerprint = [&reads](const fs::path&) -> Expected<IfxFingerprint, std::error_code> {
    // The readings are 1, 2, 3, 3: the third and fourth agree, so the wait ends there with length
    // 3.
    return IfxFingerprint{++reads < 3 ? reads.load() : 3, 1};
  };
  auto settling = test::run_coroutine(wait_for_stable_ifx(watcher));
  ASSERT_TRUE(settling);
  EXPECT_TRUE(settling->stable);
  EXPECT_EQ(settling->fingerprint.length, 3u);
}

// An author's save that lands while the pass works must survive whole: after the read, and after
// the backup just before the new file would replace it.
TEST_F(IfxWatcherTest, ASaveDuringThePassSurvives) {
  for (const bool before_rename : {false, true}) {
    SCOPED_TRACE(before_rename ? "before the rename" : "after the read");
    const fs::path ifx = folder_.write_file("lobby.ifx", kExperience);
    // Each round must start without a backup so the check below sees only this round's.
    fs::remove(ifx_backup_path(ifx));
    const std::string authors_save = kExperience + "<!-- saved again by the author -->\n";
    IfxWatcher watcher = make_watcher();
    auto save = [&] { write_bytes(ifx, authors_save); };
    if (before_rename) {
      // The hook runs before each write, with true for the backup. Saving only when it is false
      // puts the author's save between the backup and the replacement. Returning an empty error
      // lets the pass continue.
      watcher.hooks.before_write = [&](bool backup) -> std::error_code {
        if (!backup) save();
        return {};
      };
    } else {
      watcher.hooks.after_read = save;
    }

    auto remembered = run_once(watcher, settled_now());

    // In both rounds the author's save wins, the pass remembers nothing so it runs again, and no
    // bindings are reported. Only the later moment already has a backup on disk.
    EXPECT_EQ(read_bytes(ifx), authors_save);
    EXPECT_FALSE(remembered);
    EXPECT_EQ(fs::exists(ifx_backup_path(ifx)), before_rename);
    for (const auto& line : entries(diagnostics_))
      EXPECT_EQ(line.find("bindings added"), std::string::npos) << line;
  }
}

TEST_F(IfxWatcherTest, ATextThatWouldNotParseIsNeverWritten) {
  // The bridge and an unwired button, and a stray end tag the parser refuses.
  const std::string broken = kExperience + "</Stray>\n";
  const fs::path ifx = folder_.write_file("lobby.ifx", broken);
  // An existing backup must survive a pass that fails.
  folder_.write_file("lobby.ifx.quillmere.bak", "earlier backup");
  IfxWatcher watcher = make_watcher();

  run_once(watcher, settled_now());

  EXPECT_EQ(read_bytes(ifx), broken);
  EXPECT_EQ(read_bytes(ifx_backup_path(ifx)), "earlier backup");
  auto lines = entries(diagnostics_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0].rfind(
          "error|Quillmere IFX auto-wiring failed; original IFX retained|{\"error\":\"IFX XML is malformed",
          0),
      0u)
      << lines[0];
  // Quoted where the author's file has its fault, not where the wired text would have had it.
  EXPECT_NE(lines[0].find(" at line 10 "), std::string::npos) << lines[0];
  // The same failure stops reconciliation too, and the earlier registry stays in place.
  EXPECT_EQ(lines[1].rfind("error|IFX reconciliation failed; last valid registry retained|", 0), 0u)
      << lines[1];
}

TEST_F(IfxWatcherTest, AnUndecodableFileGivesTwoErrorEntries) {
  // Neither decoding applies to these bytes, so wiring and reconciliation each log the same decode
  // message.
  folder_.write_file("lobby.ifx", std::string("<E>\xff\xfe\xfd</E>", 10));
  IfxWatcher watcher = make_watcher();
  run_once(watcher, settled_now());
  EXPECT_EQ(entries(diagnostics_),
            (std::vector<std::string>{"error|Quillmere IFX auto-wiring failed; original IFX "
                                      "retained|{\"error\":\"IFX XML is not valid UTF-8 or "
                                      "UTF-16\"}",
                                      "error|IFX reconciliation failed; last valid registry "
                                      "retained|{\"error\":\"IFX XML is not valid UTF-8 "
                                      "or UTF-16\"}"}));
}

TEST_F(IfxWatcherTest, AReadOnlyFileIsRefusedBeforeTheBackupAndAWritableOneKeepsItsMode) {
  const fs::path ifx = folder_.write_file("lobby.ifx", kExperience);
  // With a read-only file the pass fails before any backup is made, and the OS error is quoted
  // with its number.
  ASSERT_EQ(::chmod(ifx.c_str(), 0444), 0);
  IfxWatcher watcher = make_watcher();
  run_once(watcher, settled_now());
  EXPECT_EQ(read_bytes(ifx), kExperience);
  EXPECT_FALSE(fs::exists(ifx_backup_path(ifx)));
  auto lines = entries(diagnostics_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines[0],
      "error|Quillmere IFX auto-wiring failed; original IFX retained|{\"error\":\"IFX read/write failed: "
      "Permission denied (os error 13)\"}");

  // Once writable, the rewrite goes through and the file keeps its 0640 mode. Masking with 07777
  // keeps the permission and special bits and drops the file type.
  ASSERT_EQ(::chmod(ifx.c_str(), 0640), 0);
  run_once(watcher, settled_now());
  struct stat info {};
  ASSERT_EQ(::stat(ifx.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_NE(read_bytes(ifx), kExperience);
}

TEST_F(IfxWatcherTest, WithoutTheBridgeItWarnsAndNeverWrites) {
  // One eligible button but no bridge: a warning with the count, no write, and a registry with no
  // active buttons.
  const std::string no_bridge =
      "<Experience>\n  <Asset Visual=\"Button\" Name=\"Go\">\n  </Asset>\n</Experience>\n";
  const fs::path ifx = folder_.write_file("lobby.ifx", no_bridge);
  IfxWatcher watcher = make_watcher();
  run_once(watcher, settled_now());
  EXPECT_EQ(read_bytes(ifx), no_bridge);
  EXPECT_FALSE(fs::exists(ifx_backup_path(ifx)));
  EXPECT_EQ(
      entries(diagnostics_),
      (std::vector<std::string>{
          "warn|Quillmere buttons require HalvexMRDireridavBridge in the experience|{\"eligibleButtons\":1}",
          "info|IFX registry reconciled|{\"activeButtons\":0}"}));
}

struct UnwiredCase {
  const char* name;
  std::string text;
  // The reconcile and reconcile-failure lines are left out by the filter below.
  std::vector<std::string> entries;  // every entry but the refresh's
  friend void PrintTo(const UnwiredCase& c, std::ostream* os) { *os << c.name; }
};

class IfxWatcherUnwired : public IfxWatcherTest, public ::testing::WithParamInterface<UnwiredCase> {};

TEST_P(IfxWatcherUnwired, NamesEveryButtonLeftAloneAndWhy) {
  folder_.write_file("lobby.ifx", GetParam().text);
  IfxWatcher watcher = make_watcher();
  run_once(watcher, settled_now());
  std::vector<std::string> lines;
  for (std::string& line : entries(diagnostics_)) {
    if (line.find("|IFX registry reconciled|") == std::string::npos &&
        line.find("|IFX reconciliation failed;") == std::string::npos)
      lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines, GetParam().entries);
}

// A self-closing button cannot be wired, so it needs no bridge and does not count toward the
// missing-bridge warning. With the bridge there are three eligible buttons: Quoted, Outer and
// Start, while Inner is an image. Only Start is wired; the other two are listed once each with
// their reasons.
INSTANTIATE_TEST_SUITE_P(
    Files, IfxWatcherUnwired,
    ::testing::Values(
        UnwiredCase{"WithoutTheBridgeASelfClosingButtonNeedsNoBridge",
                    "<Experience>\n  <Asset Visual=\"Button\" Name=\"Go\" />\n</Experience>\n",
                    {"warn|Quillmere buttons left unwired|{\"buttons\":[{\"name\":\"Go\",\"reason\":"
                     "\"self-closing asset: it has no body to hold triggers\"}]}"}},
        UnwiredCase{"WithoutTheBridgeOnlyTheWireableButtonIsCounted",
                    "<Experience>\n  <Asset Visual=\"Button\" Name=\"Go\" />\n"
                    "  <Asset Visual=\"Button\" Name=\"Stop\">\n  </Asset>\n</Experience>\n",
                    {"warn|Quillmere buttons require HalvexMRDireridavBridge in the experience|"
                     "{\"eligibleButtons\":1}",
                     "warn|Quillmere buttons left unwired|{\"buttons\":[{\"name\":\"Go\",\"reason\":"
                     "\"self-closing asset: it has no body to hold triggers\"}]}"}},
        UnwiredCase{
            "WithTheBridgeEachOddShapeIsListedOnce",
            "<Experience>\n"
            "  <ExternalAsset ExternalAssetName=\"HalvexMRDireridavBridge\" NameId=\"bridge\" />\n"
            "  <Asset Visual=\"Button\" Name=\"Quoted\" Note=\"a>b\">\n  </Asset>\n"
            "  <Asset Visual=\"Button\" Name=\"Outer\">\n"
            "    <Asset Visual=\"Image\" Name=\"Inner\">\n    </Asset>\n  </Asset>\n"
            "  <Asset Visual=\"Button\" Name=\"Start\">\n  </Asset>\n</Experience>\n",
            {"info|Quillmere button bindings added to saved IFX|"
             "{\"eligibleButtons\":3,\"wiredButtons\":1}",
             "warn|Quillmere buttons left unwired|{\"buttons\":["
             "{\"name\":\"Quoted\",\"reason\":\"a \\\">\\\" inside a quoted value of its start tag\"},"
             "{\"name\":\"Outer\",\"reason\":\"it holds a nested Asset\"}]}"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole task on a real clock with short intervals: one pass at start, none after its own
// rewrite, a missing file reported once rather than every tick, and its return noticed.
TEST_F(IfxWatcherTest, TaskRunsOncePerChangeAndReportsAMissingFileOnce) {
  const fs::path ifx = folder_.write_file("lobby.ifx", kExperience);
  IfxWatcher watcher = make_watcher();
  std::atomic<int> reads = 0;
  // Counting reads shows how many ticks have passed, since a quiet tick leaves no log entry.
  watcher.read_fingerprint = [&reads](const fs::path& path) {
    ++reads;
    return read_ifx_fingerprint(path);
  };
  auto count = [&](std::string_view message) {
    int n = 0;
    for (const auto& entry : diagnostics_.snapshot()) n += entry.message == message;
    return n;
  };

  asio::io_context io;
  auto tasks = async::TaskGroup::create(io.get_executor());
  tasks->spawn(run_ifx_watcher_task(watcher));
  std::thread runner([&io] { io.run(); });

  // One pass at start, which also rewrites the file.
  EXPECT_TRUE(test::wait_for([&] { return count("IFX registry reconciled") == 1; }));
  const int after_first = reads;
  // More than twenty further reads with still only one reconcile show the watcher's own rewrite
  // was not taken as a change.
  EXPECT_TRUE(test::wait_for([&] { return reads > after_first + 20; }));
  EXPECT_EQ(count("IFX registry reconciled"), 1) << "its own rewrite is not a change";
  EXPECT_EQ(count("Quillmere button bindings added to saved IFX"), 1);

  const std::string rewritten = read_bytes(ifx);
  fs::remove(ifx);
  // Removing the file fails the reads. The failure must be logged once, not on every one of the
  // many ticks that follow.
  EXPECT_TRUE(test::wait_for([&] { return count("IFX watch read failed") == 1; }));
  const int while_missing = reads;
  EXPECT_TRUE(test::wait_for([&] { return reads > while_missing + 20; }));
  EXPECT_EQ(count("IFX watch read failed"), 1);

  // Putting the file back brings a second reconcile.
  write_bytes(ifx, rewritten);
  EXPECT_TRUE(test::wait_for([&] { return count("IFX registry reconciled") == 2; }));

  // Stopping is spawned on the same io_context with a 5 s limit; join waits for run to return on
  // the runner thread.
  asio::co_spawn(io, tasks->stop(5s), asio::detached);
  runner.join();
}

}  // namespace
}  // namespace qm::registry
