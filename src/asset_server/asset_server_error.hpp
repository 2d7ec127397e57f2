#pragma once
// Why the asset listener cannot start: the start-up scan's failures, each with the text the user
// sees when start-up ends.
//
//   AssetServerError::root_not_found("player asset root", "/srv/p", "No such file or directory (os error 2)")
//       .display()   -> "player asset root not found: /srv/p (No such file or directory (os error 2))"

#include <string>
#include <string_view>

namespace qm::asset_server {

class AssetServerError {
 public:
  enum class Kind {
    RootNotFound,             // a configured root does not resolve
    RootMetadataUnavailable,  // a configured root resolves but cannot be examined
    RootNotDirectory,         // a configured root is not a folder
    FolderUnreadable,         // a folder of the scan cannot be listed
    FileUnreadable,           // an entry or a file of the scan cannot be read
  };

  static AssetServerError root_not_found(std::string_view label, std::string path, std::string os_error);
  static AssetServerError root_metadata_unavailable(std::string_view label, std::string path,
                                                    std::string os_error);
  static AssetServerError root_not_directory(std::string_view label, std::string path);
  static AssetServerError folder_unreadable(std::string path, std::string os_error);
  // The operating system's text alone: the scan has always reported these bare.
  static AssetServerError file_unreadable(std::string os_error);

  AssetServerError() = default;  // for the result types; the factories above give the real ones

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  AssetServerError(Kind kind, std::string_view label, std::string path, std::string os_error)
      : kind_(kind), label_(label), path_(std::move(path)), os_error_(std::move(os_error)) {}

  Kind kind_ = Kind::FileUnreadable;
  std::string label_;
  std::string path_;
  std::string os_error_;
};

}  // namespace qm::asset_server
