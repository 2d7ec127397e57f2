#include "asset_server/asset_server_error.hpp"

namespace qm::asset_server {

AssetServerError AssetServerError::root_not_found(std::string_view label, std::string path,
                                                  std::string os_error) {
  return AssetServerError(Kind::RootNotFound, label, std::move(path), std::move(os_error));
}

AssetServerError AssetServerError::root_metadata_unavailable(std::string_view label, std::string path,
                                                             std::string os_error) {
  return AssetServerError(Kind::RootMetadataUnavailable, label, std::move(path), std::move(os_error));
}

AssetServerError AssetServerError::root_not_directory(std::string_view label, std::string path) {
  return AssetServerError(Kind::RootNotDirectory, label, std::move(path), {});
}

AssetServerError AssetServerError::folder_unreadable(std::string path, std::string os_error) {
  return AssetServerError(Kind::FolderUnreadable, {}, std::move(path), std::move(os_error));
}

AssetServerError AssetServerError::file_unreadable(std::string os_error) {
  return AssetServerError(Kind::FileUnreadable, {}, {}, std::move(os_error));
}

std::string AssetServerError::display() const {
  switch (kind_) {
    case Kind::RootNotFound:
      return label_ + " not found: " + path_ + " (" + os_error_ + ")";
    case Kind::RootMetadataUnavailable:
      return label_ + " metadata unavailable: " + path_ + " (" + os_error_ + ")";
    case Kind::RootNotDirectory:
      return label_ + " must be a directory: " + path_;
    case Kind::FolderUnreadable:
      return "failed to read " + path_ + ": " + os_error_;
    case Kind::FileUnreadable:
      break;
  }
  return os_error_;
}

}  // namespace qm::asset_server
