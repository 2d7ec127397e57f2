#pragma once
// A player asset root, a content files root and a folder outside both, with a secret file that no
// request may reach.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "asset_server/catalog.hpp"
#include "support/temp_folder.hpp"

namespace qm::asset_server::test {

namespace fs = std::filesystem;

struct AssetTree {
  qm::test::TempFolder folder;
  fs::path base = fs::canonical(folder.path());
  fs::path player = base / "player";
  fs::path content = base / "content";
  fs::path outside = base / "outside";

  AssetTree() {
    write(content / "Object3D/Duck/Duck.glb", "duck-bytes");
    write(player / "index.html", "<html></html>");
    write(player / "data/thousand.bin", thousand());
    write(player / "Notes.DOC", "{}");
    write(outside / "secret.txt", "SECRET");
    // A sibling whose name starts like the root: a prefix test on text would let it through.
    write(base / "player-private/secret.txt", "SECRET");
    fs::create_symlink(outside / "secret.txt", player / "link-out.txt");
    fs::create_directory_symlink(outside, player / "dir-out");
    fs::create_symlink(content / "Object3D/Duck/Duck.glb", player / "link-in.glb");
    fs::create_symlink(player / "index.html", player / "link-html.bin");
    fs::create_directory_symlink(player / "data", player / "data-link");
    fs::create_directory_symlink("..", player / "data/up");
    fs::create_symlink(base / "nowhere.bin", player / "dangling.bin");
  }

  static std::string thousand() {
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
  }

  void write(const fs::path& file, std::string_view bytes) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  AssetServerConfig config() const {
    AssetServerConfig c;
    c.player_asset_root = player;
    c.content_files_root = {content};
    return c;
  }
};

}  // namespace qm::asset_server::test
