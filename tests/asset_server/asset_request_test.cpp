#include "asset_server/asset_request.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "asset_server/asset_lookup.hpp"
#include "asset_tree.hpp"

namespace qm::asset_server {
namespace {

using test::AssetTree;
namespace fs = std::filesystem;

net::Request request(net::Method method, std::string path) {
  net::Request req;
  req.method = method;
  req.method_text = std::string(net::method_name(method));
  req.path = std::move(path);
  req.target = req.path;
  return req;
}

std::string header(const net::Response& r, std::string_view name) {
  const std::string* value = r.headers.find(name);
  return value ? *value : "<none>";
}

class AssetRequest : public testing::Test {
 protected:
  AssetTree tree;
  PlayerAssetCatalog catalog = [&] {
    AssetServerConfig config = tree.config();
    config.compatibility_model_name = "DUCK.glb";
    // An alias whose own extension says nothing of the model it serves.
    config.compatibility_asset_url_path = "/legacy.txt";
    return prepare_player_asset_catalog(config).value();
  }();

  // The same catalogue without its root descriptors: each lookup then checks the roots by path,
  // as on a kernel that cannot open beneath a folder.
  PlayerAssetCatalog by_path = [&] {
    PlayerAssetCatalog copy = catalog;
    copy.root_folders.clear();
    return copy;
  }();

  // Both ways of looking up, each to give the same answer.
  std::vector<std::pair<const char*, const PlayerAssetCatalog*>> lookups() const {
    return {{"beneath the root descriptors", &catalog}, {"by path", &by_path}};
  }

  net::Response get(std::string path, std::string range = {}, net::Method method = net::Method::Get) {
    return get_from(catalog, std::move(path), std::move(range), method);
  }

  static net::Response get_from(const PlayerAssetCatalog& from, std::string path, std::string range = {},
                                net::Method method = net::Method::Get) {
    net::Request req = request(method, std::move(path));
    if (!range.empty()) req.headers.add("range", std::move(range));
    return handle_asset_request(from, req, text::UtcTime{});
  }
};

TEST_F(AssetRequest, EveryAnswerCarriesTheCommonHeadersInOrder) {
  const net::Response r = get("/nope");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name + ": " + h.value);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "Not found.");
  EXPECT_EQ(names, (std::vector<std::string>{"content-length: 10", "content-type: text/plain; charset=utf-8",
                                             "cache-control: no-store", "access-control-allow-origin: *",
                                             "access-control-allow-methods: GET, HEAD, OPTIONS",
                                             "access-control-allow-headers: *", "accept-ranges: bytes"}));
}

TEST_F(AssetRequest, AnswersPreflightAndRefusesOtherMethods) {
  for (const char* path : {"/", "/anything/at/all", "/%FF"}) {
    const net::Response options = get(path, {}, net::Method::Options);
    EXPECT_EQ(options.status, 204u);
    EXPECT_EQ(options.body, "");
    EXPECT_EQ(header(options, "content-length"), "0");
    EXPECT_EQ(header(options, "access-control-allow-methods"), "GET, HEAD, OPTIONS");
  }
  for (net::Method method : {net::Method::Post, net::Method::Put, net::Method::Delete, net::Method::Other}) {
    const net::Response refused = get("/manifest.json", {}, method);
    EXPECT_EQ(refused.status, 405u);
    EXPECT_EQ(refused.body, "Only GET, HEAD, and OPTIONS are supported.");
    EXPECT_EQ(header(refused, "content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(AssetRequest, ServesTheManifestForRootManifestAndEmptyPaths) {
  for (const char* path : {"/", "/manifest.json", "", "///", "/%2Fmanifest.json?x=1", "\\manifest.json"}) {
    const net::Response r = get(path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(header(r, "content-type"), "application/json; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with(R"({"kind":"HalvexMRPlayerAssetManifest")")) << path;
    EXPECT_EQ(header(r, "content-length"), std::to_string(r.body.size()));
  }
  // A range never applies to the manifest.
  EXPECT_EQ(get("/manifest.json", "bytes=0-1").status, 200u);
}

TEST_F(AssetRequest, TheManifestPathIsNeverTakenByACompatibilityAlias) {
  AssetServerConfig config = tree.config();
  config.compatibility_model_name = "Duck.glb";
  config.compatibility_asset_url_path = "/manifest.json";
  catalog = prepare_player_asset_catalog(config).value();
  EXPECT_TRUE(get("/manifest.json").body.starts_with(R"({"kind")"));
}

struct FileCase {
  std::string path;
  unsigned status;
  std::string file;  // expected file relative to the tree's base, or "" when none is served
  std::string content_type;
};

class AssetFiles : public AssetRequest, public testing::WithParamInterface<FileCase> {};

TEST_P(AssetFiles, ResolvesByUrlMapOrUnderThePlayerRoot) {
  const auto& c = GetParam();
  for (const auto& [how, from] : lookups()) {
    SCOPED_TRACE(how);
    const net::Response r = get_from(*from, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_FALSE(r.file.has_value()) << c.path;
    if (c.file.empty()) continue;
    std::ifstream in(tree.base / c.file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(r.body, bytes) << c.path;
    EXPECT_EQ(header(r, "content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(header(r, "content-type"), c.content_type);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssetFiles,
    testing::Values(
        FileCase{"/assets/Duck/Duck.glb", 200, "content/Object3D/Duck/Duck.glb", "model/gltf-binary"},
        FileCase{"/models/Duck/Duck.glb", 200, "content/Object3D/Duck/Duck.glb", "model/gltf-binary"},
        FileCase{"/legacy.txt", 200, "content/Object3D/Duck/Duck.glb", "model/gltf-binary"},
        FileCase{"/index.html", 200, "player/index.html", "text/html; charset=utf-8"},
        FileCase{"/data/thousand.bin", 200, "player/data/thousand.bin", "application/octet-stream"},
        FileCase{"/Notes.DOC", 200, "player/Notes.DOC", "application/json; charset=utf-8"},
        // A link inside the player root to a file of another allowed root is served as that file.
        FileCase{"/link-in.glb", 200, "content/Object3D/Duck/Duck.glb", "model/gltf-binary"},
        // Links within the player root: the real file's name gives the content type.
        FileCase{"/link-html.bin", 200, "player/index.html", "text/html; charset=utf-8"},
        FileCase{"/data-link/thousand.bin", 200, "player/data/thousand.bin", "application/octet-stream"},
        FileCase{"/data/up/index.html", 200, "player/index.html", "text/html; charset=utf-8"},
        FileCase{"/dangling.bin", 404, "", ""}, FileCase{"/data/thousand.bin/x", 404, "", ""},
        FileCase{"/%5Cindex.html", 200, "player/index.html", "text/html; charset=utf-8"},
        FileCase{"/%FF", 403, "", ""}, FileCase{"/data", 404, "", ""}, FileCase{"/missing.glb", 404, "", ""},
        FileCase{"/assets/duck/duck.glb", 404, "", ""}, FileCase{"/Duck/", 403, "", ""},
        FileCase{"/a/../index.html", 403, "", ""}, FileCase{"/./index.html", 403, "", ""},
        FileCase{"/C:/Windows/win.ini", 403, "", ""}, FileCase{"/data//thousand.bin", 403, "", ""}));

// Hostile paths: none may serve a byte from outside the roots.
class TraversalCorpus : public AssetRequest, public testing::WithParamInterface<std::string> {};

TEST_P(TraversalCorpus, ServesNothingFromOutsideTheRoots) {
  for (const auto& [how, from] : lookups()) {
    SCOPED_TRACE(how);
    const net::Response r = get_from(*from, GetParam());
    EXPECT_TRUE(r.status == 403 || r.status == 404) << GetParam() << " gave " << r.status;
    EXPECT_FALSE(r.file.has_value()) << GetParam();
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, TraversalCorpus,
    testing::Values("/../outside/secret.txt", "/data/../../outside/secret.txt", "/%2e%2e/outside/secret.txt",
                    "/%2E%2E%2Foutside%2Fsecret.txt", "/%252e%252e/outside/secret.txt",
                    "/%25252e%25252e/outside/secret.txt", "/..%5Coutside%5Csecret.txt",
                    "/..\\outside\\secret.txt", "/data\\..\\..\\outside\\secret.txt",
                    "/%C0%AE%C0%AE/outside/secret.txt", "/%C0%AE%C0%AE%C0%AFoutside%C0%AFsecret.txt",
                    "/%E0%80%AE%E0%80%AE/outside/secret.txt", "/..%C0%AFoutside/secret.txt",
                    "/index.html%00.glb", "/%00../outside/secret.txt", "/%0A../outside/secret.txt",
                    "//etc/passwd", "/etc/passwd", "/%2Fetc%2Fpasswd", "/link-out.txt", "/dir-out/secret.txt",
                    "/../player-private/secret.txt", "/..%2Fplayer-private%2Fsecret.txt", "/LINK-OUT.txt",
                    "/Dir-Out/secret.txt", "/C:%5Cwindows%5Cwin.ini", "/file:///etc/passwd",
                    "/.%2e/outside/secret.txt", "/ ../outside/secret.txt", "/.. /outside/secret.txt"));

TEST_F(AssetRequest, AnAbsolutePathIsTakenRelativeToThePlayerRoot) {
  EXPECT_EQ(get((tree.outside / "secret.txt").string()).status, 404u);
  EXPECT_EQ(get("/" + (tree.player / "index.html").string()).status, 404u);
}

TEST_F(AssetRequest, AUrlMapEntryWhoseFileMovedOutOfTheRootsIsForbidden) {
  fs::remove(tree.content / "Object3D/Duck/Duck.glb");
  fs::create_symlink(tree.outside / "secret.txt", tree.content / "Object3D/Duck/Duck.glb");
  EXPECT_EQ(get("/assets/Duck/Duck.glb").status, 403u);
  fs::remove(tree.content / "Object3D/Duck/Duck.glb");
  EXPECT_EQ(get("/assets/Duck/Duck.glb").status, 404u);
}

// Where a link leads is checked before anything there is opened: whatever lies outside the roots,
// a device, a FIFO, a folder or a file, the answer is the same refusal.
TEST_F(AssetRequest, ALinkOutOfTheRootsIsForbiddenWhateverItLeadsTo) {
  ASSERT_EQ(::mkfifo((tree.outside / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", tree.player / "device.bin");
  fs::create_symlink(tree.outside / "pipe", tree.player / "pipe.bin");
  fs::create_symlink(tree.outside, tree.player / "folder.bin");
  for (const auto& [how, from] : lookups()) {
    SCOPED_TRACE(how);
    for (const char* path :
         {"/device.bin", "/pipe.bin", "/folder.bin", "/link-out.txt", "/dir-out/secret.txt"}) {
      const net::Response r = get_from(*from, path);
      EXPECT_EQ(r.status, 403u) << path;
      EXPECT_EQ(r.body, "Forbidden.") << path;
    }
  }
}

// The manifest lists a model by its encoded URL; that URL must fetch it even when the file name
// holds a control character, while a path lookup still refuses control characters.
TEST_F(AssetRequest, AModelNamedWithAControlCharacterIsServedByItsListedUrl) {
  tree.write(tree.content / "Object3D/Odd/tab\there\x7F.glb", "odd-bytes");
  tree.write(tree.player / "tab\there.bin", "player-bytes");
  catalog = prepare_player_asset_catalog(tree.config()).value();
  const std::string manifest = get("/manifest.json").body;
  const std::string listed = "/assets/Odd/tab%09here%7F.glb";
  ASSERT_NE(manifest.find(listed), std::string::npos) << manifest;
  const net::Response model = get(listed);
  EXPECT_EQ(model.status, 200u);
  EXPECT_EQ(model.body, "odd-bytes");
  EXPECT_EQ(get("/models/Odd/tab%09here%7F.glb").body, "odd-bytes");
  EXPECT_EQ(get("/tab%09here.bin").status, 403u);
}

TEST_F(AssetRequest, AFifoUnderTheRootIsNotFoundInsteadOfHanging) {
  ASSERT_EQ(::mkfifo((tree.player / "pipe.bin").c_str(), 0600), 0);
  EXPECT_EQ(get("/pipe.bin").status, 404u);
}

// Out of descriptors, an existing file cannot be opened: that is the service's trouble (503), not a
// missing file (404). In a child, whose descriptor limit the test lowers and then uses up.
TEST_F(AssetRequest, AFileThatCannotBeOpenedForLackOfDescriptorsIs503) {
  ASSERT_EQ(get("/index.html").status, 200u);
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::dup(0) >= 0) {
    }
    ::_exit(get("/index.html").status == 503 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct RangeAnswer {
  std::string range;
  unsigned status;
  std::uint64_t offset;
  std::uint64_t length;
  std::string content_range;
};

class AssetRanges : public AssetRequest, public testing::WithParamInterface<RangeAnswer> {};

TEST_P(AssetRanges, AnswersOneRangeOrTheWholeFile) {
  const auto& c = GetParam();
  const net::Response r = get("/data/thousand.bin", c.range);
  EXPECT_EQ(r.status, c.status) << c.range;
  EXPECT_EQ(r.body, AssetTree::thousand().substr(c.offset, c.length)) << c.range;
  EXPECT_EQ(header(r, "content-length"), std::to_string(c.length));
  EXPECT_EQ(header(r, "content-range"), c.content_range) << c.range;
  EXPECT_EQ(r.headers.begin()->name, "content-length");
  EXPECT_EQ((r.headers.end() - 1)->name, c.status == 206 ? "content-range" : "accept-ranges");
}

INSTANTIATE_TEST_SUITE_P(Table, AssetRanges,
                         testing::Values(RangeAnswer{"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
                                         RangeAnswer{"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
                                         RangeAnswer{"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
                                         RangeAnswer{"bytes=0-9,20-29", 206, 0, 1000, "bytes 0-999/1000"},
                                         RangeAnswer{"bytes=0-1000", 200, 0, 1000, "<none>"},
                                         RangeAnswer{"bytes=1000-", 200, 0, 1000, "<none>"},
                                         RangeAnswer{"bytes=-0", 200, 0, 1000, "<none>"},
                                         RangeAnswer{"bytes=-1001", 200, 0, 1000, "<none>"},
                                         RangeAnswer{"bytes=5-4", 200, 0, 1000, "<none>"},
                                         RangeAnswer{"items=0-1", 200, 0, 1000, "<none>"}));

TEST_F(AssetRequest, LargeAnswersAndHeadAreStreamedFileRegions) {
  const std::string large(200 * 1024, 'x');
  tree.write(tree.player / "large.bin", large);
  const net::Response whole = get("/large.bin");
  ASSERT_TRUE(whole.file.has_value());
  EXPECT_EQ(whole.file->path, tree.player / "large.bin");
  EXPECT_EQ(whole.file->offset, 0u);
  EXPECT_EQ(whole.file->length, large.size());
  EXPECT_EQ(whole.body, "");

  const net::Response tail = get("/large.bin", "bytes=100-");
  ASSERT_TRUE(tail.file.has_value());
  EXPECT_EQ(tail.status, 206u);
  EXPECT_EQ(tail.file->offset, 100u);
  EXPECT_EQ(tail.file->length, large.size() - 100);
  EXPECT_EQ(header(tail, "content-range"), "bytes 100-204799/204800");

  // HEAD reads nothing: even a small file is only described.
  const net::Response head = get("/data/thousand.bin", "bytes=0-9", net::Method::Head);
  ASSERT_TRUE(head.file.has_value());
  EXPECT_EQ(head.status, 206u);
  EXPECT_EQ(head.file->length, 10u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(header(head, "content-length"), "10");
}

TEST_F(AssetRequest, LargeAnswerIsSentFromTheCheckedFileEvenAfterThePathBecomesALinkOut) {
  const std::string large(200 * 1024, 'x');
  tree.write(tree.player / "large.bin", large);
  const net::Response whole = get("/large.bin", "bytes=100-");
  ASSERT_TRUE(whole.file.has_value());
  ASSERT_TRUE(whole.file->descriptor);

  // Swapped for a link to the secret before the session writes the body.
  fs::remove(tree.player / "large.bin");
  fs::create_symlink(tree.outside / "secret.txt", tree.player / "large.bin");
  std::string sent(whole.file->length, '\0');
  const ssize_t got = ::pread(whole.file->descriptor->get(), sent.data(), sent.size(),
                              static_cast<off_t>(whole.file->offset));
  EXPECT_EQ(got, static_cast<ssize_t>(large.size() - 100));
  EXPECT_EQ(sent, large.substr(100));

  // HEAD sends no body, so it holds no descriptor open.
  EXPECT_FALSE(get("/data/thousand.bin", {}, net::Method::Head).file->descriptor);
}

TEST_F(AssetRequest, OnlyTheFirstRangeHeaderCounts) {
  net::Request req = request(net::Method::Get, "/data/thousand.bin");
  req.headers.add("range", "items=0-1");
  req.headers.add("range", "bytes=0-1");
  const net::Response r = handle_asset_request(catalog, req, text::UtcTime{});
  EXPECT_EQ(r.status, 200u);
}

}  // namespace
}  // namespace qm::asset_server
