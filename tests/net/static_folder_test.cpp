// The static folder: index files, content types, and no way out of the folder.

#include "net/static_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/run_handler.hpp"
#include "support/temp_folder.hpp"

namespace qm::net {
namespace {

namespace fs = std::filesystem;

class StaticFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "authoring";
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "empty");
    write(root_ / "index.html", "<html>top</html>");
    write(root_ / "app" / "index.html", "<html>app</html>");
    write(root_ / "app" / "main.JS", "let a;");
    write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "link.txt");
    handler_ = static_folder_handler(root_, "/authoring");
  }

  static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

  Response get(std::string target, Method m = Method::Get) {
    Request req = test::make_request(m, std::move(target));
    return test::run_handler(handler_, req);
  }

  qm::test::TempFolder folder_;
  const fs::path base_ = folder_.path();
  fs::path root_;
  Handler handler_;
};

struct Served {
  const char* target;
  const char* file;  // relative to the folder
  const char* type;
};

TEST_F(StaticFolder, ServesFilesAndIndexes) {
  for (const Served& s :
       {Served{"/authoring", "index.html", "text/html; charset=utf-8"},
        Served{"/authoring/", "index.html", "text/html; charset=utf-8"},
        Served{"/authoring/app", "app/index.html", "text/html; charset=utf-8"},
        Served{"/authoring/app/", "app/index.html", "text/html; charset=utf-8"},
        Served{"/authoring/app/main.JS", "app/main.JS", "text/javascript; charset=utf-8"},
        Served{"/authoring/app/%6Dain.JS", "app/main.JS", "text/javascript; charset=utf-8"}}) {
    Response r = get(s.target);
    EXPECT_EQ(r.status, 200u) << s.target;
    ASSERT_TRUE(r.file) << s.target;
    EXPECT_EQ(r.file->path, fs::canonical(root_ / s.file)) << s.target;
    EXPECT_EQ(r.file->length, fs::file_size(root_ / s.file));
    EXPECT_EQ(*r.headers.find("content-type"), s.type) << s.target;
  }
}

TEST_F(StaticFolder, NothingOutsideTheFolderIsServed) {
  for (const char* target :
       {"/authoring/../secret.txt", "/authoring/app/../../secret.txt", "/authoring/%2e%2e/secret.txt",
        "/authoring/..%2Fsecret.txt", "/authoring/link.txt", "/authoring/missing.html", "/authoring/empty",
        "/authoring/%FF"}) {
    Response r = get(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_FALSE(r.file) << target;
  }
}

TEST_F(StaticFolder, HeadIsServedAndOtherMethodsAre405) {
  EXPECT_EQ(get("/authoring/", Method::Head).status, 200u);
  Response r = get("/authoring/", Method::Post);
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(*r.headers.find("allow"), "GET,HEAD");
}

TEST(StaticContentType, ByExtensionIgnoringCase) {
  EXPECT_EQ(static_content_type("a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(static_content_type("model.glb"), "model/gltf-binary");
  EXPECT_EQ(static_content_type("noext"), "application/octet-stream");
  EXPECT_EQ(static_content_type("x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace qm::net
