#include "registry/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "registry/ifx_text.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"
#include "text/sha256.hpp"

namespace qm::registry {
namespace {

namespace asio = boost::asio;

constexpr const char* kProject = "00000000-0000-4000-8000-0000000000aa";

std::string show(std::string_view buttons) {
  return std::string("<?xml version=\"1.0\"?>\n<Experience Id=\"") + kProject + "\">\n" +
         std::string(buttons) + "\n</Experience>\n";
}

std::string bridge_button(std::string_view name) {
  return "<ExternalAsset ExternalAssetName=\"QuillmereButton\" Name=\"" + std::string(name) +
         "\"></ExternalAsset>";
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class RegistryStore : public testing::Test {
 protected:
  Expected<ProjectRegistry, IfxLoadError> refresh() {
    return test::run_coroutine([this]() -> asio::awaitable<Expected<ProjectRegistry, IfxLoadError>> {
      auto writing = co_await active.lock_writers();
      co_return co_await refresh_registry_from_ifx(writing, pool, ifx, registry_doc);
    }());
  }
  Expected<RegistryDocument, IfxLoadError> store(ProjectRegistry registry) {
    return test::run_coroutine(
        [this, registry]() -> asio::awaitable<Expected<RegistryDocument, IfxLoadError>> {
          auto writing = co_await active.lock_writers();
          co_return co_await store_registry_document(writing, pool, registry_doc, registry);
        }());
  }
  std::optional<RegistryDocument> stored() {
    auto loaded = persistence::load_document_blocking<ProjectRegistry>(registry_doc, kRegistryDocumentKind);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : std::nullopt;
  }

  test::TempFolder folder;
  std::filesystem::path ifx = folder / "show.ifx";
  std::filesystem::path registry_doc = folder / "registry.doc";
  async::BlockingPool pool{2};
  ActiveRegistry active{std::nullopt};
};

TEST_F(RegistryStore, FirstRefreshGivesNewIdentitiesAndRevisionOne) {
  folder.write_file("show.ifx", show(bridge_button("Start") + bridge_button("Stop")));
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(refreshed->project_uuid.to_string(), kProject);
  EXPECT_EQ(refreshed->source_ifx, ifx.string());
  ASSERT_EQ(refreshed->buttons.size(), 2u);
  EXPECT_EQ(refreshed->buttons[0].first_seen_utc, refreshed->buttons[0].last_seen_utc);
  EXPECT_EQ(refreshed->source_sha256, text::sha256_hex(read_all(ifx)));

  auto document = stored();
  ASSERT_TRUE(document);
  EXPECT_EQ(document->revision, 1u);
  EXPECT_EQ(document->kind, "quillmere.registry.v1");
  EXPECT_EQ(document->data, *refreshed);
}

TEST_F(RegistryStore, RefreshAgainKeepsIdentitiesAndRaisesTheRevision) {
  folder.write_file("show.ifx", show(bridge_button("Start") + bridge_button("Stop")));
  auto first = refresh();
  ASSERT_TRUE(first);
  folder.write_file("show.ifx", show(bridge_button("Stop")));
  auto second = refresh();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->buttons.size(), 2u);
  EXPECT_EQ(second->buttons[0].uuid, first->buttons[1].uuid);
  EXPECT_EQ(second->buttons[1].uuid, first->buttons[0].uuid);
  EXPECT_TRUE(second->buttons[1].tombstoned);
  EXPECT_EQ(stored()->revision, 2u);
}

TEST_F(RegistryStore, ReadsUtf16ExperienceFiles) {
  folder.write_file("show.ifx", encode_ifx_text(show(bridge_button("Caf\xC3\xA9")), IfxEncoding::Utf16BeBom));
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  ASSERT_EQ(refreshed->buttons.size(), 1u);
  EXPECT_EQ(refreshed->buttons[0].name, "Caf\xC3\xA9");
}

TEST_F(RegistryStore, ProjectUuidFallsBackToThePreviousRegistry) {
  folder.write_file("show.ifx", show(bridge_button("Start")));
  auto first = refresh();
  ASSERT_TRUE(first);
  folder.write_file("show.ifx", bridge_button("Start"));
  auto second = refresh();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->project_uuid.to_string(), kProject);
}

TEST_F(RegistryStore, ProjectUuidIsNewWhenNeitherIfxNorPreviousRegistryGivesOne) {
  folder.write_file("show.ifx", "<Root>" + bridge_button("Start") + "</Root>");
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(refreshed->project_uuid.version(), 4u);
  EXPECT_EQ(stored()->revision, 1u);
}

struct FailureCase {
  std::string name;
  std::string ifx;  // empty: no IFX file at all
  std::string message_start;
  std::string debug_start;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class RegistryRefreshFailures : public RegistryStore, public testing::WithParamInterface<FailureCase> {};

TEST_P(RegistryRefreshFailures, LeaveTheStoredDocumentAsItWas) {
  folder.write_file("show.ifx", show(bridge_button("Start")));
  ASSERT_TRUE(refresh());
  std::string before = read_all(registry_doc);
  std::filesystem::remove(ifx);
  if (!GetParam().ifx.empty()) folder.write_file("show.ifx", GetParam().ifx);

  auto refreshed = refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().message().starts_with(GetParam().message_start))
      << refreshed.error().message();
  EXPECT_TRUE(refreshed.error().debug().starts_with(GetParam().debug_start)) << refreshed.error().debug();
  EXPECT_EQ(read_all(registry_doc), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryRefreshFailures,
    testing::Values(FailureCase{"Unreadable", "", "IFX read failed: ", "Io("},
                    FailureCase{"OddUtf16", std::string("\xFF\xFE<\0a", 5),
                                "IFX UTF-16 byte length is invalid", "Decode(OddUtf16Length)"},
                    FailureCase{"NotText", "<a>\xFF</a>", "IFX XML is not valid UTF-8 or UTF-16",
                                "Decode(Unsupported)"},
                    FailureCase{"BlankName", show(bridge_button(" ")), "QuillmereButton is missing Name",
                                "Parse(MissingName)"},
                    FailureCase{"Malformed", "<Experience></Other>", "IFX XML is malformed: end tag </Other>",
                                "Parse(Xml(XmlError { message: "}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Something other than a file at the IFX path fails the refresh at once: a named pipe that nobody
// writes to must not hold the refresh, and the registry writers behind it, forever.
struct NotAFileCase {
  std::string name;
  void (*make)(const std::filesystem::path&);
  std::string message;
  friend void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }
};

class RegistryRefreshOfNoFile : public RegistryStore, public testing::WithParamInterface<NotAFileCase> {};

TEST_P(RegistryRefreshOfNoFile, FailsWithoutWaitingAndWritesNothing) {
  GetParam().make(ifx);
  auto refreshed = refresh();
  ASSERT_FALSE(refreshed);
  ASSERT_NE(refreshed.error().io(), nullptr) << refreshed.error().debug();
  EXPECT_EQ(refreshed.error().message(), GetParam().message);
  EXPECT_FALSE(std::filesystem::exists(registry_doc));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryRefreshOfNoFile,
    testing::Values(
        NotAFileCase{"NamedPipe",
                     [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                     "IFX read failed: " +
                         persistence::io_error_display(std::error_code(EINVAL, std::system_category()))},
        NotAFileCase{"Folder",
                     [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
                     "IFX read failed: " +
                         persistence::io_error_display(std::error_code(EISDIR, std::system_category()))}),
    [](const testing::TestParamInfo<NotAFileCase>& info) { return info.param.name; });

TEST_F(RegistryStore, DocumentOfAnotherKindBlocksRefreshAndStoreWithoutBeingOverwritten) {
  folder.write_file("show.ifx", show(bridge_button("Start")));
  ASSERT_TRUE(refresh());
  ProjectRegistry registry = stored()->data;
  std::string other = read_all(registry_doc);
  other.replace(other.find("quillmere.registry.v1"), 21, "quillmere.scene.v1");
  folder.write_file("registry.doc", other);

  auto refreshed = refresh();
  ASSERT_FALSE(refreshed);
  ASSERT_NE(refreshed.error().document(), nullptr);
  EXPECT_EQ(refreshed.error().message(), refreshed.error().document()->display());
  EXPECT_NE(refreshed.error().message().find("quillmere.scene.v1"), std::string::npos);
  auto stored_again = store(registry);
  ASSERT_FALSE(stored_again);
  EXPECT_TRUE(stored_again.error().debug().starts_with("Document(Kind")) << stored_again.error().debug();
  EXPECT_EQ(read_all(registry_doc), other);
}

TEST_F(RegistryStore, StoreWritesTheNextRevision) {
  folder.write_file("show.ifx", show(bridge_button("Start")));
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed);
  refreshed->buttons[0].mode = "momentary";
  auto saved = store(*refreshed);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->revision, 2u);
  EXPECT_EQ(saved->data, *refreshed);
  EXPECT_EQ(stored()->data.buttons[0].mode, "momentary");

  auto elsewhere = test::run_coroutine(
      [this, r = *refreshed]() -> asio::awaitable<Expected<RegistryDocument, IfxLoadError>> {
        const std::filesystem::path path = folder / "workspace" / "registry.doc";
        auto writing = co_await active.lock_writers();
        co_return co_await store_registry_document(writing, pool, path, r);
      }());
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_EQ(elsewhere->revision, 1u);
}

TEST_F(RegistryStore, FailedSaveIsADocumentError) {
  folder.write_file("blocker", "a file where a folder should be");
  auto saved = test::run_coroutine([this]() -> asio::awaitable<Expected<RegistryDocument, IfxLoadError>> {
    // Named, not temporaries: g++ 12 destroys temporaries inside a co_await expression twice.
    const std::filesystem::path path = folder / "blocker" / "registry.doc";
    const ProjectRegistry empty;
    auto writing = co_await active.lock_writers();
    co_return co_await store_registry_document(writing, pool, path, empty);
  }());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().document(), nullptr);
}

// Two writers change different buttons at the same time, each from a snapshot of the registry in
// force: under the writer lock neither change is lost and each save raises the revision by one.
TEST_F(RegistryStore, ConcurrentWritersBothSurvive) {
  folder.write_file("show.ifx", show(bridge_button("A") + bridge_button("B")));
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed);
  {
    auto installed = test::run_coroutine([this, r = *refreshed]() -> asio::awaitable<bool> {
      auto writing = co_await active.lock_writers();
      active.replace(writing, r);
      co_return true;
    }());
    ASSERT_TRUE(installed);
  }

  asio::io_context io(2);
  std::vector<std::uint64_t> revisions;
  std::mutex revisions_lock;
  auto set_mode = [&](std::size_t index, std::string mode) -> asio::awaitable<void> {
    auto writing = co_await active.lock_writers();
    std::optional<ProjectRegistry> next = active.snapshot();
    next->buttons[index].mode = mode;
    auto saved = co_await store_registry_document(writing, pool, registry_doc, *next);
    if (!saved) co_return;
    active.replace(writing, std::move(next));
    std::lock_guard lock(revisions_lock);
    revisions.push_back(saved->revision);
  };
  asio::co_spawn(io, set_mode(0, "momentary"), asio::detached);
  asio::co_spawn(io, set_mode(1, "hold"), asio::detached);
  std::thread second_thread([&] { io.run(); });
  io.run();
  second_thread.join();

  std::sort(revisions.begin(), revisions.end());
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{2, 3}));
  std::optional<ProjectRegistry> now = active.snapshot();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->buttons[0].mode, "momentary");
  EXPECT_EQ(now->buttons[1].mode, "hold");
  EXPECT_EQ(stored()->data, *now);
  EXPECT_EQ(stored()->revision, 3u);
}

TEST_F(RegistryStore, LoadGivesTheDataOrNoneOrTheDocumentError) {
  auto load = [this] { return test::run_coroutine(load_registry_document(pool, registry_doc)); };
  auto missing = load();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  folder.write_file("show.ifx", show(bridge_button("Start")));
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed);
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(**loaded, *refreshed);

  std::string text = read_all(registry_doc);
  text.replace(text.find("\"Start\""), 7, "\"Stop!\"");
  folder.write_file("registry.doc", text);
  auto tampered = load();
  ASSERT_FALSE(tampered);
  ASSERT_NE(tampered.error().document(), nullptr);
  EXPECT_TRUE(tampered.error().document()->is_checksum());
  EXPECT_EQ(tampered.error().message(), tampered.error().document()->display());
  EXPECT_EQ(tampered.error().debug(), "Document(Checksum)");
}

// The digest covers the record as this service writes it. A stored registry whose data differs from
// that form (an unknown key, an upper-case UUID, a time with an offset) fails the check even when
// its digest matches the text as stored, so a hand-edited file is never taken silently.
TEST_F(RegistryStore, DataInAnotherFormThanTheWrittenOneFailsTheChecksum) {
  folder.write_file("show.ifx", show(bridge_button("Start")));
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed);
  const std::string file = read_all(registry_doc);
  const std::string compact = refreshed->to_compact_json();
  const std::string first_seen = "\"" + text::format_rfc3339(refreshed->buttons[0].first_seen_utc) + "\"";
  ASSERT_TRUE(first_seen.ends_with("Z\""));
  std::string upper_project = kProject;
  for (char& c : upper_project) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string offset_time = first_seen.substr(0, first_seen.size() - 2) + "+00:00\"";

  auto replace_first = [](std::string text, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Edit {
    std::string name;
    std::string from_file, to_file;        // the change in the stored (pretty) data
    std::string from_compact, to_compact;  // the same change in its compact form
  };
  const std::vector<Edit> edits = {
      {"unknown key", "\"data\": {", "\"data\": {\"extra\": 1, ", "{", "{\"extra\":1,"},
      {"upper-case UUID", std::string("\"projectUuid\": \"") + kProject,
       "\"projectUuid\": \"" + upper_project, std::string("\"projectUuid\":\"") + kProject,
       "\"projectUuid\":\"" + upper_project},
      {"time with an offset", "\"firstSeenUtc\": " + first_seen, "\"firstSeenUtc\": " + offset_time,
       "\"firstSeenUtc\":" + first_seen, "\"firstSeenUtc\":" + offset_time},
  };
  for (const Edit& edit : edits) {
    std::string edited_compact = replace_first(compact, edit.from_compact, edit.to_compact);
    std::string edited = replace_first(file, edit.from_file, edit.to_file);
    std::size_t digest = edited.find("\"sha256\": \"");
    ASSERT_NE(digest, std::string::npos);
    edited.replace(digest + 11, 64, text::sha256_hex(edited_compact));
    folder.write_file("registry.doc", edited);

    auto loaded = test::run_coroutine(load_registry_document(pool, registry_doc));
    ASSERT_FALSE(loaded) << edit.name;
    ASSERT_NE(loaded.error().document(), nullptr) << edit.name;
    EXPECT_TRUE(loaded.error().document()->is_checksum()) << edit.name << ": " << loaded.error().message();
  }
}

// A leap second in the envelope and in the data is read, and written back as the same text, so the
// digest over the written form still matches.
TEST_F(RegistryStore, StoredLeapSecondLoadsAndVerifies) {
  folder.write_file("show.ifx", show(bridge_button("Start")));
  auto refreshed = refresh();
  ASSERT_TRUE(refreshed);
  std::string file = read_all(registry_doc);
  std::string compact = refreshed->to_compact_json();
  const std::string first_seen = "\"" + text::format_rfc3339(refreshed->buttons[0].first_seen_utc) + "\"";
  const std::string leap = "\"2016-12-31T23:59:60.500Z\"";
  compact.replace(compact.find("\"firstSeenUtc\":" + first_seen), 15 + first_seen.size(),
                  "\"firstSeenUtc\":" + leap);
  file.replace(file.find("\"firstSeenUtc\": " + first_seen), 16 + first_seen.size(),
               "\"firstSeenUtc\": " + leap);
  const std::size_t updated = file.find("\"updatedAtUtc\": \"");
  ASSERT_NE(updated, std::string::npos);
  file.replace(updated + 16, file.find('"', updated + 17) + 1 - (updated + 16), "\"2016-12-31T23:59:60Z\"");
  const std::size_t digest = file.find("\"sha256\": \"");
  ASSERT_NE(digest, std::string::npos);
  file.replace(digest + 11, 64, text::sha256_hex(compact));
  folder.write_file("registry.doc", file);

  auto loaded = test::run_coroutine(load_registry_document(pool, registry_doc));
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(text::format_rfc3339((*loaded)->buttons[0].first_seen_utc), "2016-12-31T23:59:60.500Z");
  const auto document =
      persistence::load_document_blocking<ProjectRegistry>(registry_doc, kRegistryDocumentKind);
  ASSERT_TRUE(document) << document.error().display();
  EXPECT_EQ(text::format_rfc3339((*document)->updated_at_utc), "2016-12-31T23:59:60Z");
}

// A mode stored by hand lasts until the next refresh, which takes the mode from the IFX again and
// keeps the button's identity; store and refresh count revisions on the same document.
TEST_F(RegistryStore, NextRefreshRestoresTheIfxModeOfAStoredButton) {
  folder.write_file("show.ifx", show(bridge_button("Start")));
  auto first = refresh();
  ASSERT_TRUE(first);
  ProjectRegistry changed = *first;
  changed.buttons[0].mode = "momentary";
  ASSERT_TRUE(store(changed));

  auto again = refresh();
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->buttons.size(), 1u);
  EXPECT_EQ(again->buttons[0].uuid, first->buttons[0].uuid);
  EXPECT_EQ(again->buttons[0].mode, "toggle");
  EXPECT_EQ(stored()->revision, 3u);
}

TEST_F(RegistryStore, ReplaceGivesBackThePreviousRegistry) {
  ProjectRegistry first;
  first.source_ifx = "/a.ifx";
  auto previous = test::run_coroutine([this, first]() -> asio::awaitable<ActiveRegistry::Current> {
    auto writing = co_await active.lock_writers();
    active.replace(writing, first);
    co_return active.replace(writing, std::nullopt);
  }());
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->source_ifx, "/a.ifx");
  EXPECT_FALSE(active.snapshot());
}

TEST_F(RegistryStore, CurrentIsSharedAndKeepsWhatItShowedAfterAReplace) {
  ProjectRegistry first;
  first.source_ifx = "/a.ifx";
  ProjectRegistry second;
  second.source_ifx = "/b.ifx";
  test::run_coroutine([this, first]() -> asio::awaitable<bool> {
    auto writing = co_await active.lock_writers();
    active.replace(writing, first);
    co_return true;
  }());
  const ActiveRegistry::Current held = active.current();
  ASSERT_TRUE(held);
  EXPECT_EQ(active.current(), held) << "readers share the installed registry";
  test::run_coroutine([this, second]() -> asio::awaitable<bool> {
    auto writing = co_await active.lock_writers();
    active.replace(writing, second);
    co_return true;
  }());
  EXPECT_EQ(held->source_ifx, "/a.ifx");
  EXPECT_EQ(active.current()->source_ifx, "/b.ifx");
  EXPECT_EQ(active.snapshot(), second);
}

TEST(PathText, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
  EXPECT_EQ(path_text(std::filesystem::path("/shows/caf\xC3\xA9.ifx")), "/shows/caf\xC3\xA9.ifx");
  EXPECT_EQ(path_text(std::filesystem::path("/shows/\xFF.ifx")), "/shows/\xEF\xBF\xBD.ifx");
}

}  // namespace
}  // namespace qm::registry
