#include "optimization/cache_manifest.hpp"

#include "json/writer.hpp"

namespace qm::optimization {

namespace {

void append_file_json(std::string& out, const CacheFile& file) {
  out += "{\n    \"path\": ";
  json::append_string(out, file.path);
  out += ",\n    \"bytes\": " + std::to_string(file.bytes) + ",\n    \"sha256\": ";
  json::append_string(out, file.sha256);
  out += "\n  }";
}

}  // namespace

const json::Record<CacheFile>& json_description(std::type_identity<CacheFile>) {
  static const json::Record<CacheFile> record{"CacheFile",
                                              {
                                                  json::field("path", &CacheFile::path),
                                                  json::field("bytes", &CacheFile::bytes),
                                                  json::field("sha256", &CacheFile::sha256),
                                              }};
  return record;
}

const json::Record<CacheManifest>& json_description(std::type_identity<CacheManifest>) {
  static const json::Record<CacheManifest> record{
      "CacheManifest",
      {
          json::field("schema", &CacheManifest::schema),
          json::field("sourceSha256", &CacheManifest::source_sha256),
          json::field("configSha256", &CacheManifest::config_sha256),
          json::field("optimizerIdentity", &CacheManifest::optimizer_identity),
          json::field("derivative", &CacheManifest::derivative),
          json::field("metrics", &CacheManifest::metrics),
      }};
  return record;
}

std::string write_manifest_json(const CacheManifest& manifest) {
  std::string out = "{\n  \"schema\": " + std::to_string(manifest.schema) + ",\n  \"sourceSha256\": ";
  json::append_string(out, manifest.source_sha256);
  out += ",\n  \"configSha256\": ";
  json::append_string(out, manifest.config_sha256);
  out += ",\n  \"optimizerIdentity\": ";
  json::append_string(out, manifest.optimizer_identity);
  out += ",\n  \"derivative\": ";
  append_file_json(out, manifest.derivative);
  out += ",\n  \"metrics\": ";
  append_file_json(out, manifest.metrics);
  out += "\n}";
  return out;
}

}  // namespace qm::optimization
