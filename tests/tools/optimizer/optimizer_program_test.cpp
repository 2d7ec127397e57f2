// The optimizer program end to end, on models made here: gltfpack really runs, levels of detail
// and texture limits really apply, and the metrics are measured from the GLB it wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiny_gltf.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "sketchfab/model_check.hpp"
#include "sketchfab/model_fixtures.hpp"
#include "source_unpack.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"
#include "tools/optimizer/model_builder.hpp"

namespace qm::optimizer {
namespace {

namespace fs = std::filesystem;
using testing::ModelShape;

// A safety net for a hung child, not a speed goal.
constexpr std::chrono::minutes kExitDeadline{10};

constexpr const char* kQuestProfile =
    "{\n  \"profile\": \"quest3-balanced\",\n  \"maxTextureDimension\": 2048,\n  \"generateLods\": true,\n"
    "  \"maxVisibleTriangles\": 1000000,\n  \"maxTextureBytes\": 536870912\n}";
constexpr const char* kValidatorModule =
    "/usr/local/lib/quillmere-gltf-validator/node_modules/gltf-validator";

fs::path optimizer_program() { return QM_OPTIMIZER_PROGRAM; }

std::string profile_with_budget(std::uint64_t max_visible_triangles) {
  return "{\"profile\":\"quest3-balanced\",\"maxTextureDimension\":2048,\"generateLods\":true,"
         "\"maxVisibleTriangles\":" +
         std::to_string(max_visible_triangles) + ",\"maxTextureBytes\":536870912}";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct OptimizerRun {
  int exit_code = -1;
  std::string stderr_text;
  fs::path output;
  fs::path metrics;
};

OptimizerRun run_optimizer(const test::TempFolder& folder, std::string_view source_bytes,
                           std::string_view config) {
  const fs::path source = folder.write_file("immutable-snapshot/source.glb", source_bytes);
  const fs::path config_path = folder.write_file("optimization-config.json", config);
  test::ChildProcess child({optimizer_program(),
                            {"--source", source.string(), "--output", folder.path().string(), "--config",
                             config_path.string(), "--metrics", (folder / "metrics.json").string()},
                            std::nullopt,
                            std::nullopt});
  const auto exit = child.wait_for_exit(kExitDeadline);
  OptimizerRun run;
  run.exit_code = exit && exit->exit_code ? *exit->exit_code : -1;
  run.stderr_text = child.stderr_text();
  run.output = folder / "model.glb";
  run.metrics = folder / "metrics.json";
  return run;
}

struct ReadMetrics {
  std::uint64_t max_texture_dimension = 0;
  bool has_generated_lods = false;
  std::uint64_t visible_triangles = 0;
  std::uint64_t texture_bytes = 0;
};

ReadMetrics read_metrics(const fs::path& path) {
  auto parsed = json::parse(read_all(path));
  EXPECT_TRUE(parsed.has_value()) << read_all(path);
  ReadMetrics out;
  if (!parsed) return out;
  out.max_texture_dimension = parsed->find("maxTextureDimension")->as_uint();
  out.has_generated_lods = parsed->find("hasGeneratedLods")->as_bool();
  out.visible_triangles = parsed->find("visibleTriangles")->as_uint();
  out.texture_bytes = parsed->find("textureBytes")->as_uint();
  return out;
}

// Keeps each image's bytes undecoded: a test never decodes what the program must not.
bool keep_image_bytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                      const unsigned char* bytes, int size, void*) {
  image->image.assign(bytes, bytes + size);
  return true;
}

tinygltf::Model load(const fs::path& glb) {
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(&keep_image_bytes, nullptr);
  tinygltf::Model model;
  std::string error, warning;
  EXPECT_TRUE(loader.LoadBinaryFromFile(&model, &error, &warning, glb.string())) << error;
  return model;
}

std::size_t drawn_vertices(const tinygltf::Model& model, const tinygltf::Primitive& primitive) {
  const int accessor = primitive.indices >= 0 ? primitive.indices : primitive.attributes.at("POSITION");
  return model.accessors.at(static_cast<std::size_t>(accessor)).count;
}

bool is_triangle_list(const tinygltf::Primitive& primitive) {
  return primitive.mode == TINYGLTF_MODE_TRIANGLES || primitive.mode == -1;
}

std::uint64_t triangles_of_mesh(const tinygltf::Model& model, int mesh) {
  std::uint64_t total = 0;
  for (const auto& primitive : model.meshes.at(static_cast<std::size_t>(mesh)).primitives) {
    if (is_triangle_list(primitive)) total += drawn_vertices(model, primitive) / 3;
  }
  return total;
}

// The triangles the scene draws at its top level, counted here from the file alone.
std::uint64_t scene_triangles(const tinygltf::Model& model) {
  std::uint64_t total = 0;
  std::vector<int> pending = model.scenes.at(0).nodes;
  while (!pending.empty()) {
    const auto& node = model.nodes.at(static_cast<std::size_t>(pending.back()));
    pending.pop_back();
    if (node.mesh >= 0) total += triangles_of_mesh(model, node.mesh);
    pending.insert(pending.end(), node.children.begin(), node.children.end());
  }
  return total;
}

// No triangle list anywhere in the file, top level or lower, is left without a whole triangle.
void expect_every_triangle_list_whole(const tinygltf::Model& model) {
  for (std::size_t m = 0; m < model.meshes.size(); ++m) {
    for (const auto& primitive : model.meshes[m].primitives) {
      if (!is_triangle_list(primitive)) continue;
      const std::size_t count = drawn_vertices(model, primitive);
      EXPECT_GE(count, 3U) << "mesh " << m;
      EXPECT_EQ(count % 3, 0U) << "mesh " << m;
    }
  }
}

// Every node the scene draws with a triangle list names its two lower levels.
void expect_levels_on_every_triangle_mesh(const tinygltf::Model& model) {
  std::vector<int> pending = model.scenes.at(0).nodes;
  while (!pending.empty()) {
    const auto& node = model.nodes.at(static_cast<std::size_t>(pending.back()));
    pending.pop_back();
    pending.insert(pending.end(), node.children.begin(), node.children.end());
    if (node.mesh < 0 || triangles_of_mesh(model, node.mesh) == 0) continue;
    const auto found = node.extensions.find("MSFT_lod");
    ASSERT_NE(found, node.extensions.end());
    const auto& ids = found->second.Get("ids");
    ASSERT_EQ(ids.ArrayLen(), 2U);
    for (int level = 0; level < 2; ++level) {
      const auto& lower = model.nodes.at(static_cast<std::size_t>(ids.Get(level).GetNumberAsInt()));
      EXPECT_LE(triangles_of_mesh(model, lower.mesh), triangles_of_mesh(model, node.mesh));
      EXPECT_GT(triangles_of_mesh(model, lower.mesh), 0U);
    }
  }
}

std::string image_in(const tinygltf::Model& model, std::size_t index) {
  const auto& view = model.bufferViews.at(static_cast<std::size_t>(model.images.at(index).bufferView));
  const auto& buffer = model.buffers.at(static_cast<std::size_t>(view.buffer)).data;
  return std::string(buffer.begin() + static_cast<std::ptrdiff_t>(view.byteOffset),
                     buffer.begin() + static_cast<std::ptrdiff_t>(view.byteOffset + view.byteLength));
}

// Errors the Khronos validator finds; skipped when the install script has not put it in place.
void expect_validator_clean(const fs::path& glb) {
  if (!fs::exists(kValidatorModule)) GTEST_SKIP() << "gltf-validator is not installed (scripts/install-deps)";
  const std::string script =
      std::string("const v=require('") + kValidatorModule +
      "');const b=require('fs').readFileSync(process.argv[1]);"
      "v.validateBytes(new Uint8Array(b)).then(r=>{console.log(JSON.stringify(r.issues));"
      "process.exit(r.issues.numErrors===0?0:3);},e=>{console.log(String(e));process.exit(4);});";
  test::ChildProcess node({"/usr/bin/node", {"-e", script, glb.string()}, std::nullopt, std::nullopt});
  const auto exit = node.wait_for_exit(kExitDeadline);
  ASSERT_TRUE(exit && exit->exit_code);
  EXPECT_EQ(*exit->exit_code, 0) << node.stdout_text() << node.stderr_text();
}

TEST(OptimizerProgram, LargeTexturedMeshGetsLevelsAndHalvedTextureAndPassesTheValidator) {
  test::TempFolder folder;
  ModelShape shape;
  shape.grid_cells = 224;  // 100,352 triangles
  shape.texture_side = 4096;
  shape.jpeg = true;
  const OptimizerRun run = run_optimizer(folder, testing::make_glb(shape), kQuestProfile);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  const ReadMetrics metrics = read_metrics(run.metrics);
  EXPECT_EQ(metrics.max_texture_dimension, 2048U);
  EXPECT_TRUE(metrics.has_generated_lods);
  EXPECT_EQ(metrics.visible_triangles, 100'352U + 2U);

  const tinygltf::Model model = load(run.output);
  ASSERT_EQ(model.images.size(), 1U);
  const auto& view = model.bufferViews.at(static_cast<std::size_t>(model.images[0].bufferView));
  EXPECT_EQ(metrics.texture_bytes, view.byteLength);

  // gltfpack merges the grid and the quad into one mesh: its node names two lower levels of about
  // a half and a quarter.
  int with_levels = 0;
  for (const auto& node : model.nodes) {
    const auto found = node.extensions.find("MSFT_lod");
    if (found == node.extensions.end()) continue;
    ++with_levels;
    const auto& ids = found->second.Get("ids");
    ASSERT_EQ(ids.ArrayLen(), 2U);
    const std::uint64_t top = triangles_of_mesh(model, node.mesh);
    const auto& half = model.nodes.at(static_cast<std::size_t>(ids.Get(0).GetNumberAsInt()));
    const auto& quarter = model.nodes.at(static_cast<std::size_t>(ids.Get(1).GetNumberAsInt()));
    EXPECT_LE(triangles_of_mesh(model, half.mesh), top * 6 / 10);
    EXPECT_LE(triangles_of_mesh(model, quarter.mesh), top * 3 / 10);
    EXPECT_GT(triangles_of_mesh(model, quarter.mesh), 0U);
    EXPECT_EQ(half.translation, node.translation);
  }
  EXPECT_EQ(with_levels, 1);
  EXPECT_NE(std::find(model.extensionsUsed.begin(), model.extensionsUsed.end(), "MSFT_lod"),
            model.extensionsUsed.end());
  EXPECT_EQ(std::find(model.extensionsRequired.begin(), model.extensionsRequired.end(), "MSFT_lod"),
            model.extensionsRequired.end());
  EXPECT_FALSE(fs::exists(folder / ".gltfpack.glb"));
  expect_validator_clean(run.output);
}

TEST(OptimizerProgram, SmallTextureKeepsItsEncodedBytes) {
  test::TempFolder folder;
  ModelShape shape;
  shape.texture_side = 64;
  const std::string glb = testing::make_glb(shape);
  const OptimizerRun run = run_optimizer(folder, glb, kQuestProfile);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const ReadMetrics metrics = read_metrics(run.metrics);
  EXPECT_EQ(metrics.max_texture_dimension, 64U);

  const tinygltf::Model model = load(run.output);
  ASSERT_EQ(model.images.size(), 1U);
  const std::string original = testing::make_split_gltf(shape, "m.bin", "t.png").image;
  EXPECT_EQ(image_in(model, 0), original);
  EXPECT_EQ(metrics.texture_bytes, original.size());
  expect_validator_clean(run.output);
}

TEST(OptimizerProgram, OverBudgetModelIsBroughtWithinTheTriangleBudget) {
  test::TempFolder folder;
  ModelShape shape;
  shape.grid_cells = 40;  // 3,200 triangles, 3,202 with the quad
  const std::string tight =
      "{\"profile\":\"quest3-balanced\",\"maxTextureDimension\":2048,\"generateLods\":true,"
      "\"maxVisibleTriangles\":1000,\"maxTextureBytes\":536870912}";
  const OptimizerRun run = run_optimizer(folder, testing::make_glb(shape), tight);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const ReadMetrics metrics = read_metrics(run.metrics);
  EXPECT_LE(metrics.visible_triangles, 1000U);
  EXPECT_GT(metrics.visible_triangles, 0U);
  EXPECT_TRUE(metrics.has_generated_lods);
  expect_validator_clean(run.output);
}

TEST(OptimizerProgram, ZipOfGltfAndBinResolvesItsFilesAndLeavesNoExtractedCopy) {
  test::TempFolder folder;
  ModelShape shape;
  shape.texture_side = 32;
  // Mixed-case names: the archive's entries are filed under normalised (lower-case) paths, so the
  // URIs must be rewritten to find them.
  const auto split = testing::make_split_gltf(shape, "Data/Mesh%20Part.bin", "Data/Skin.PNG");
  const std::string zip = testing::make_zip({{"Scene/Model.gltf", split.gltf},
                                             {"Scene/Data/Mesh Part.bin", split.bin},
                                             {"Scene/Data/Skin.PNG", split.image}});
  const OptimizerRun run = run_optimizer(folder, zip, kQuestProfile);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const ReadMetrics metrics = read_metrics(run.metrics);
  EXPECT_EQ(metrics.max_texture_dimension, 32U);
  EXPECT_EQ(metrics.visible_triangles, 202U);
  EXPECT_TRUE(metrics.has_generated_lods);
  EXPECT_FALSE(fs::exists(folder / ".source-unpacked"));
  EXPECT_FALSE(fs::exists(folder / ".source-model.gltf"));
  expect_validator_clean(run.output);
}

// Each table's cases are named by their `name` member.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

struct SmallModelCase {
  const char* name;
  std::vector<testing::MeshData> meshes;
  std::uint64_t triangles;
};

class OptimizerProgramSmallModel : public ::testing::TestWithParam<SmallModelCase> {};

// Meshes too small for the simplifier still get every level, none of them empty, and every file
// passes the validator.
TEST_P(OptimizerProgramSmallModel, KeepsEveryLevelWholeAndPassesTheValidator) {
  test::TempFolder folder;
  const OptimizerRun run =
      run_optimizer(folder, testing::make_scene_glb(GetParam().meshes, 1), kQuestProfile);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const ReadMetrics metrics = read_metrics(run.metrics);
  EXPECT_TRUE(metrics.has_generated_lods);
  EXPECT_EQ(metrics.visible_triangles, GetParam().triangles);

  const tinygltf::Model model = load(run.output);
  EXPECT_EQ(scene_triangles(model), GetParam().triangles);
  expect_every_triangle_list_whole(model);
  expect_levels_on_every_triangle_mesh(model);
  expect_validator_clean(run.output);
}

testing::MeshData several_primitives() {
  testing::MeshData mesh = testing::cube();
  testing::PrimitiveData ball = testing::sphere().front();
  for (std::size_t i = 0; i < ball.positions.size(); i += 3) ball.positions[i] += 3;  // beside the cube
  mesh.push_back(std::move(ball));
  testing::PrimitiveData triangle = testing::one_triangle().front();
  for (std::size_t i = 1; i < triangle.positions.size(); i += 3) triangle.positions[i] += 3;  // above it
  mesh.push_back(std::move(triangle));
  return mesh;
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, OptimizerProgramSmallModel,
    ::testing::Values(SmallModelCase{"OneTriangle", {testing::one_triangle()}, 1},
                      SmallModelCase{"Cube", {testing::cube()}, 12},
                      SmallModelCase{"SeveralPrimitives", {several_primitives()}, 12 + 80 + 1},
                      SmallModelCase{
                          "PointsAndLinesBesideACube", {testing::points_and_lines(), testing::cube()}, 12},
                      SmallModelCase{"CubeWithoutIndices", {testing::without_indices(testing::cube())}, 12}),
    case_name<SmallModelCase>);

struct InstancedCase {
  const char* name;
  testing::MeshData mesh;
  int instances;
  std::uint64_t budget;
};

class OptimizerProgramInstancedScene : public ::testing::TestWithParam<InstancedCase> {};

// Many nodes sharing a mesh at its floor cannot be brought within the budget: the program writes
// the model and the count it measured, so the service blocks the export with its budget text. The
// simplifier's fault needs only the ratio of scene to budget, so small scenes show it.
TEST_P(OptimizerProgramInstancedScene, OverTheBudgetWritesTheModelAndItsRealCount) {
  test::TempFolder folder;
  const InstancedCase& scene = GetParam();
  const OptimizerRun run = run_optimizer(folder, testing::make_scene_glb({scene.mesh}, scene.instances),
                                         profile_with_budget(scene.budget));
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const ReadMetrics metrics = read_metrics(run.metrics);
  EXPECT_GT(metrics.visible_triangles, scene.budget);
  EXPECT_TRUE(metrics.has_generated_lods);

  const tinygltf::Model model = load(run.output);
  EXPECT_EQ(metrics.visible_triangles, scene_triangles(model));
  expect_every_triangle_list_whole(model);
  expect_validator_clean(run.output);
}

INSTANTIATE_TEST_SUITE_P(Scenes, OptimizerProgramInstancedScene,
                         ::testing::Values(
                             // 150 cubes under 1,000 triangles: the ratio of 150,000 cubes under 1,000,000.
                             InstancedCase{"CubesAtRatioOfAHundredAndFiftyThousand", testing::cube(), 150,
                                           1'000},
                             // 100 spheres of 80 triangles under 1,000: the ratio of 100,000 under 1,000,000.
                             InstancedCase{"SpheresAtRatioOfAHundredThousand", testing::sphere(), 100, 1'000},
                             InstancedCase{"SpheresUnderTenTriangles", testing::sphere(), 100, 10},
                             InstancedCase{"OneCubeUnderTenTriangles", testing::cube(), 1, 10}),
                         case_name<InstancedCase>);

struct DeclaredImageCase {
  const char* name;
  std::string image;
  bool jpeg;
  std::uint64_t side;
};

class OptimizerProgramHugeImage : public ::testing::TestWithParam<DeclaredImageCase> {};

// An image whose header declares more than 256 MiB of pixels is never decoded: it is written back
// as it came and its side, read from the header, is what the service blocks on.
TEST_P(OptimizerProgramHugeImage, IsKeptUndecodedAndReportedAtItsSide) {
  test::TempFolder folder;
  ModelShape shape;
  shape.grid_cells = 4;
  shape.texture_bytes = GetParam().image;
  shape.jpeg = GetParam().jpeg;
  const OptimizerRun run = run_optimizer(folder, testing::make_glb(shape), kQuestProfile);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const ReadMetrics metrics = read_metrics(run.metrics);
  EXPECT_EQ(metrics.max_texture_dimension, GetParam().side);
  EXPECT_EQ(metrics.texture_bytes, GetParam().image.size());

  const tinygltf::Model model = load(run.output);
  ASSERT_EQ(model.images.size(), 1U);
  EXPECT_EQ(image_in(model, 0), GetParam().image);
  expect_validator_clean(run.output);
}

INSTANTIATE_TEST_SUITE_P(
    Images, OptimizerProgramHugeImage,
    ::testing::Values(DeclaredImageCase{"Png16384", testing::make_png_declaring(16384, 16384), false, 16384},
                      DeclaredImageCase{"Jpeg16384", testing::make_jpeg_declaring(16384, 16384), true, 16384},
                      // One column over 256 MiB at 4 bytes a pixel.
                      DeclaredImageCase{"PngJustOverTheDecodeCap", testing::make_png_declaring(8193, 8192),
                                        false, 8193},
                      // Under the cap at one byte a sample, over it at the two a 16-bit PNG is decoded at.
                      DeclaredImageCase{"Png16BitOverTheDecodeCap",
                                        testing::make_png_declaring(6000, 6000, 16), false, 6000}),
    case_name<DeclaredImageCase>);

namespace fixture = sketchfab::test_support;

fixture::ZipEntry with_extra(fixture::ZipEntry entry, std::string extra) {
  entry.extra = std::move(extra);
  return entry;
}

// The files a private folder holds, by name: a folder inside it is listed with a trailing "/".
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(item.path(), folder).generic_string();
    found[item.is_directory() ? name + "/" : name] = item.is_directory() ? "" : read_all(item.path());
  }
  return found;
}

// The import check's reading decides which entry each URI of the model names; only those are
// unpacked, each once under a flat name that keeps its extension.
struct UnpackCase {
  const char* name;
  std::vector<fixture::ZipEntry> entries;
  std::map<std::string, std::string> files;  // the private folder's files, by name, with their bytes
  friend void PrintTo(const UnpackCase& c, std::ostream* out) { *out << c.name; }
};

testing::SplitModel textured_split() {
  ModelShape shape;
  shape.texture_side = 16;
  return testing::make_split_gltf(shape, "a.bin", "Tex/Skin.PNG");
}
const testing::SplitModel kSplit = textured_split();

// Entries beside the model that it never names: each under its own chain of one-byte folders,
// and bzip2 data that would not inflate.
std::vector<fixture::ZipEntry> unused_beside(fixture::ZipEntry model) {
  std::vector<fixture::ZipEntry> entries = {std::move(model)};
  for (int i = 0; i < 20; ++i) {
    std::string chain = "chain" + std::to_string(i);
    for (int depth = 0; depth < 100; ++depth) chain += "/c";
    entries.push_back(fixture::file_entry(chain + "/empty.bin", ""));
  }
  fixture::ZipEntry garbage =
      fixture::stored_entry("garbage.bin", 12, "not bzip2 data", std::string(1000, 'g'));
  entries.push_back(std::move(garbage));
  return entries;
}

const std::vector<UnpackCase> kUnpackCases = {
    // Code page 437 without the UTF-8 flag: 0x82 is e-acute.
    {"Cp437Name", {fixture::file_entry("mod\x82l.glb", testing::make_glb({}))}, {}},
    // A Unicode path field never renames an entry: the glTF names a.bin, and a.bin is what it finds.
    {"UnicodePathFieldIgnored",
     {fixture::file_entry("model.gltf", kSplit.gltf),
      with_extra(fixture::file_entry("a.bin", kSplit.bin), fixture::unicode_path_field("a.bin", "b.bin")),
      fixture::file_entry("tex/skin.png", kSplit.image), fixture::file_entry("b.bin", "not the buffer")},
     {{"0.bin", kSplit.bin}, {"1.png", kSplit.image}}},
    {"InnerZipBesideModel",
     {fixture::file_entry("model.glb", testing::make_glb({})),
      fixture::file_entry("inner.zip",
                          fixture::build_zip({fixture::file_entry(std::string("model.glb\0x", 11), "x")}))},
     {}},
    {"UnusedEntriesBesideGlb", unused_beside(fixture::file_entry("model.glb", testing::make_glb({}))), {}},
    {"UnusedEntriesBesideGltf",
     [] {
       auto entries = unused_beside(fixture::file_entry("scene/model.gltf", kSplit.gltf));
       entries.push_back(fixture::file_entry("scene/a.bin", kSplit.bin, true));
       entries.push_back(fixture::file_entry("scene/Tex/Skin.png", kSplit.image));
       return entries;
     }(),
     {{"0.bin", kSplit.bin}, {"1.png", kSplit.image}}},
};

class SourceUnpack : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(SourceUnpack, InflatesOnlyTheFilesTheModelNamesUnderFlatNames) {
  test::TempFolder folder;
  const fs::path source = folder.write_file("source.glb", fixture::build_zip(GetParam().entries));
  auto unpacked = unpack_source(source, folder.path());
  ASSERT_TRUE(unpacked) << unpacked.error();
  const auto found = listing(unpacked->private_folder);
  std::vector<std::string> names, expected_names;
  for (const auto& [name, bytes] : found) names.push_back(name);
  for (const auto& [name, bytes] : GetParam().files) expected_names.push_back(name);
  EXPECT_EQ(names, expected_names);
  for (const auto& [name, bytes] : GetParam().files) {
    EXPECT_TRUE(found.contains(name) && found.at(name) == bytes) << name << " holds other bytes";
  }
  // No folder anywhere but the private one.
  for (const auto& item : fs::recursive_directory_iterator(folder.path())) {
    if (item.is_directory()) {
      EXPECT_EQ(item.path(), unpacked->private_folder);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceUnpack, ::testing::ValuesIn(kUnpackCases),
                         [](const ::testing::TestParamInfo<UnpackCase>& info) {
                           return std::string(info.param.name);
                         });

// Two spellings of one file make one copy, and both URIs are rewritten to it.
TEST(SourceUnpackNames, FileNamedTwiceIsUnpackedOnce) {
  test::TempFolder folder;
  std::string gltf = kSplit.gltf;
  const std::string buffers = R"("uri":"a.bin"})";
  ASSERT_NE(gltf.find(buffers), std::string::npos);
  gltf.replace(gltf.find(buffers), buffers.size(), R"("uri":"a.bin"},{"byteLength":4,"uri":"A%2eBIN"})");
  const fs::path source = folder.write_file(
      "source.glb",
      fixture::build_zip({fixture::file_entry("model.gltf", gltf), fixture::file_entry("a.bin", kSplit.bin),
                          fixture::file_entry("tex/skin.png", kSplit.image)}));
  auto unpacked = unpack_source(source, folder.path());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(listing(unpacked->private_folder).size(), 2U);
  auto rewritten = json::parse(read_all(unpacked->model));
  ASSERT_TRUE(rewritten);
  const auto& buffer_list = rewritten->find("buffers")->as_array();
  ASSERT_EQ(buffer_list.size(), 2U);
  EXPECT_EQ(buffer_list[0].find("uri")->as_string(), ".source-unpacked/0.bin");
  EXPECT_EQ(buffer_list[1].find("uri")->as_string(), ".source-unpacked/0.bin");
  EXPECT_EQ(rewritten->find("images")->as_array()[0].find("uri")->as_string(), ".source-unpacked/1.png");
}

// A glTF naming a.bin, deflated, as the archive the limits are tried on.
std::string gltf_beside_deflated_bin(std::optional<std::uint32_t> declared_bin_size = std::nullopt) {
  fixture::ZipEntry bin = fixture::file_entry("a.bin", kSplit.bin, true);
  bin.declared_expanded = declared_bin_size;
  return fixture::build_zip(
      {fixture::file_entry("model.gltf", testing::make_split_gltf({}, "a.bin", "").gltf), bin});
}

TEST(SourceUnpackLimits, CountTheBytesInflatedNotTheDeclaredOnes) {
  test::TempFolder folder;
  const std::string gltf = testing::make_split_gltf({}, "a.bin", "").gltf;
  ASSERT_GT(kSplit.bin.size(), gltf.size());
  const fs::path source = folder.write_file("source.glb", gltf_beside_deflated_bin());
  const auto refused = [&](UnpackLimits limits) {
    auto unpacked = unpack_source(source, folder.path(), limits);
    return unpacked ? std::string() : unpacked.error();
  };
  EXPECT_EQ(refused({.entry_bytes = kSplit.bin.size()}), "");
  EXPECT_EQ(refused({.entry_bytes = kSplit.bin.size() - 1}), "archive entry exceeds expanded size limit");
  EXPECT_EQ(refused({.total_bytes = gltf.size() + kSplit.bin.size()}), "");
  EXPECT_EQ(refused({.total_bytes = gltf.size() + kSplit.bin.size() - 1}), "archive exceeds size limits");
}

// Data that yields more than its record declares is corrupt: not one byte past the declared size is
// written.
TEST(SourceUnpackLimits, HoldEveryEntryToItsDeclaredSize) {
  test::TempFolder folder;
  const fs::path source = folder.write_file("source.glb", gltf_beside_deflated_bin(100));
  auto unpacked = unpack_source(source, folder.path());
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error(), "invalid zip entry");
  const fs::path written = folder / kUnpackFolderName / "0.bin";
  if (fs::exists(written)) {
    EXPECT_LE(fs::file_size(written), 100U);
  }
}

class OptimizerProgramUnpacks : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(OptimizerProgramUnpacks, OptimizesTheArchive) {
  test::TempFolder folder;
  const OptimizerRun run = run_optimizer(folder, fixture::build_zip(GetParam().entries), kQuestProfile);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_TRUE(fs::exists(run.output));
}

INSTANTIATE_TEST_SUITE_P(Cases, OptimizerProgramUnpacks, ::testing::ValuesIn(kUnpackCases),
                         [](const ::testing::TestParamInfo<UnpackCase>& info) {
                           return std::string(info.param.name);
                         });

// What the import check accepts, every optimisation can unpack: each archive here is either refused
// by the check or optimised.
struct CheckedArchiveCase {
  const char* name;
  std::vector<fixture::ZipEntry> entries;
  std::string check;  // the check's message, "" when it accepts
  friend void PrintTo(const CheckedArchiveCase& c, std::ostream* out) { *out << c.name; }
};

class CheckedArchive : public ::testing::TestWithParam<CheckedArchiveCase> {};

TEST_P(CheckedArchive, IsRefusedByTheCheckOrOptimized) {
  const std::string zip = fixture::build_zip(GetParam().entries);
  const auto checked = sketchfab::extract_model_from_zip(zip);
  ASSERT_EQ(checked ? std::string() : checked.error().message, GetParam().check);
  if (!checked) return;
  test::TempFolder folder;
  const OptimizerRun run = run_optimizer(folder, zip, kQuestProfile);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_TRUE(fs::exists(run.output));
  EXPECT_FALSE(fs::exists(folder / ".source-unpacked"));
  EXPECT_FALSE(fs::exists(folder / ".source-model.glb"));
  EXPECT_FALSE(fs::exists(folder / ".source-model.gltf"));
}

fixture::ZipEntry model_entry(std::string name) {
  return fixture::file_entry(std::move(name), testing::make_glb({}));
}

// Four folders of 200 bytes and a last name: 804 bytes and the name's.
std::string deep_name(std::size_t last) {
  std::string path;
  for (int i = 0; i < 4; ++i) path += std::string(200, static_cast<char>('a' + i)) + "/";
  return path + std::string(last - 4, 'n') + ".bin";
}

// The same GLB with its JSON chunk padded by NUL bytes instead of spaces, four more than needed.
std::string with_nul_padded_json(const std::string& glb) {
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, glb.data() + at, 4);
    return v;
  };
  const std::uint32_t length = u32(12);
  std::string json = glb.substr(20, length);
  while (!json.empty() && json.back() == ' ') json.pop_back();
  json.append(4 + (4 - json.size() % 4) % 4, '\0');
  const std::string rest = glb.substr(20 + length);
  std::string out = "glTF";
  fixture::put32(out, 2);
  fixture::put32(out, static_cast<std::uint32_t>(20 + json.size() + rest.size()));
  fixture::put32(out, static_cast<std::uint32_t>(json.size()));
  fixture::put32(out, fixture::kJson);
  return out + json + rest;
}

std::vector<fixture::ZipEntry> gltf_named(const std::string& name) {
  const auto split = testing::make_split_gltf({}, "mesh.bin", "");
  return {fixture::file_entry(name, split.gltf), fixture::file_entry("mesh.bin", split.bin)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedArchive,
    ::testing::Values(
        CheckedArchiveCase{
            "FileBesideItsImpliedFolder",
            {model_entry("model.glb"), fixture::file_entry("a", "x"), fixture::file_entry("a/b.txt", "x")},
            "archive contains duplicate or aliased path"},
        CheckedArchiveCase{
            "FolderEntryBesideItsFile",
            {model_entry("model.glb"), fixture::folder_entry("a/"), fixture::file_entry("a/b.txt", "x")},
            ""},
        CheckedArchiveCase{
            "ComponentOf255Bytes",
            {model_entry("model.glb"), fixture::file_entry(std::string(251, 'c') + ".bin", "x")},
            ""},
        CheckedArchiveCase{
            "ComponentOf256Bytes",
            {model_entry("model.glb"), fixture::file_entry(std::string(252, 'c') + ".bin", "x")},
            "archive contains unsafe or aliased path"},
        CheckedArchiveCase{
            "PathOf1024Bytes", {model_entry("model.glb"), fixture::file_entry(deep_name(220), "x")}, ""},
        CheckedArchiveCase{"PathOf1025Bytes",
                           {model_entry("model.glb"), fixture::file_entry(deep_name(221), "x")},
                           "archive contains unsafe or aliased path"},
        // Sound names that the optimizer once took for the model it rewrites.
        CheckedArchiveCase{"GlbNamedLikeTheRewrittenModel", {model_entry("..model.glb")}, ""},
        CheckedArchiveCase{"GltfNamedLikeTheRewrittenModel", gltf_named("..model.gltf"), ""},
        CheckedArchiveCase{"GltfNamedLikeTheSourceModel", gltf_named(".source-model.gltf"), ""},
        // The check reads the JSON chunk without its padding, and so must the optimizer.
        CheckedArchiveCase{"GlbWithNulPaddedJson",
                           {fixture::file_entry("model.glb", with_nul_padded_json(testing::make_glb({})))},
                           ""}),
    [](const ::testing::TestParamInfo<CheckedArchiveCase>& info) { return std::string(info.param.name); });

// A bare GLB gets the import's rules too: files its URIs name, wherever they are, are never read.
TEST(OptimizerProgram, BareGlbNamingFilesOutsideTheSnapshotIsRefused) {
  test::TempFolder folder;
  ModelShape shape;
  shape.texture_side = 16;
  const auto outside = testing::make_split_gltf(shape, "x.bin", "x.png");
  const fs::path bin = folder.write_file("outside/m.bin", outside.bin);
  const fs::path image = folder.write_file("outside/t.png", outside.image);
  const std::vector<std::pair<std::string, std::string>> references = {
      {"../outside/m.bin", "../outside/t.png"},
      {bin.string(), image.string()},
      {"file://" + bin.string(), "file://" + image.string()},
  };
  for (const auto& [bin_uri, image_uri] : references) {
    const std::string json = testing::make_split_gltf(shape, bin_uri, image_uri).gltf;
    const std::string glb = fixture::build_glb({{fixture::kJson, fixture::padded(json), std::nullopt}});
    const OptimizerRun run = run_optimizer(folder, glb, kQuestProfile);
    EXPECT_NE(run.exit_code, 0) << bin_uri;
    EXPECT_FALSE(fs::exists(run.output)) << bin_uri;
    EXPECT_FALSE(fs::exists(run.metrics)) << bin_uri;
  }
}

struct RefusedCase {
  const char* name;
  std::string source;
  std::string config;
};

class OptimizerProgramRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(OptimizerProgramRefuses, ExitsNonZeroWithoutMetrics) {
  test::TempFolder folder;
  const OptimizerRun run = run_optimizer(folder, GetParam().source, GetParam().config);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_FALSE(fs::exists(run.metrics));
  EXPECT_FALSE(fs::exists(folder / ".source-unpacked"));
  EXPECT_FALSE(fs::exists(folder / ".source-model.gltf"));
}

std::string glb_with_garbage_texture() {
  ModelShape shape;
  shape.garbage_texture = true;
  return testing::make_glb(shape);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizerProgramRefuses,
    ::testing::Values(
        RefusedCase{"UnmeasurableImage", glb_with_garbage_texture(), kQuestProfile},
        RefusedCase{"NotAModel", std::string(100, 'x'), kQuestProfile},
        RefusedCase{"ZipWithoutModel", testing::make_zip({{"readme.txt", "hello"}}), kQuestProfile},
        RefusedCase{"ZipWithMissingBuffer",
                    testing::make_zip({{"m.gltf", testing::make_split_gltf({}, "gone.bin", "").gltf}}),
                    kQuestProfile},
        RefusedCase{"ConfigWithoutLimits", testing::make_glb({}), "{\"profile\":\"quest3-balanced\"}"}),
    case_name<RefusedCase>);

// Three quads, quad q's texture showing image q.
testing::TexturedQuads three_quads(std::vector<testing::QuadImage> images, std::string image_bytes = {},
                                   std::vector<std::pair<std::size_t, std::size_t>> views = {}) {
  testing::TexturedQuads quads;
  quads.texture_images = {0, 1, 2};
  quads.images = std::move(images);
  quads.image_bytes = std::move(image_bytes);
  quads.image_views = std::move(views);
  return quads;
}

testing::QuadImage named(std::string uri) { return {std::move(uri), -1, ""}; }
testing::QuadImage on_view(int view) { return {"", view, "image/png"}; }

// The quads as scene/quads.gltf with their buffer in scene/quads.bin, beside `files` under scene/.
std::string quads_in_zip(testing::TexturedQuads quads,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  quads.bin_uri = "quads.bin";
  const testing::SplitModel split = testing::make_textured_quads(quads);
  std::vector<std::pair<std::string, std::string>> entries = {{"scene/quads.gltf", split.gltf},
                                                              {"scene/quads.bin", split.bin}};
  for (const auto& [name, bytes] : files) entries.emplace_back("scene/" + name, bytes);
  return testing::make_zip(entries);
}

const std::string kPng = testing::make_noise_png(16, 16, 1);
const std::string kOtherPng = testing::make_noise_png(16, 16, 2);
const std::string kThirdPng = testing::make_noise_png(16, 16, 3);
// kPng twice, the second copy at the next multiple of four.
const std::string kPngTwice = kPng + std::string((4 - kPng.size() % 4) % 4, '\0') + kPng;
const std::size_t kSecondPngAt = kPngTwice.size() - kPng.size();

std::string glb_with_distinct_images() {
  return testing::make_textured_quads_glb(three_quads({on_view(0), on_view(1), on_view(2)},
                                                      kPng + kOtherPng + kThirdPng,
                                                      {{0, kPng.size()},
                                                       {kPng.size(), kOtherPng.size()},
                                                       {kPng.size() + kOtherPng.size(), kThirdPng.size()}}));
}

// Which of the fixtures' images `bytes` are, as a failure shows it.
std::string image_name(const std::string& bytes) {
  if (bytes == kPng) return "kPng";
  if (bytes == kOtherPng) return "kOtherPng";
  if (bytes == kThirdPng) return "kThirdPng";
  return "another image of " + std::to_string(bytes.size()) + " bytes";
}

struct SharedImageCase {
  const char* name;
  std::string source;                 // a ZIP or a bare GLB
  std::multiset<std::string> images;  // the derivative's images, by image_name
  friend void PrintTo(const SharedImageCase& c, std::ostream* out) { *out << c.name; }
};

class OptimizerProgramImages : public ::testing::TestWithParam<SharedImageCase> {};

// gltfpack embeds a copy of the bytes for every image: images with the same bytes, however the
// model reaches them, come out as one image that the textures use, and distinct ones all stay.
TEST_P(OptimizerProgramImages, KeepEachDistinctImageOnceForEveryTexture) {
  test::TempFolder folder;
  const OptimizerRun run = run_optimizer(folder, GetParam().source, kQuestProfile);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const tinygltf::Model model = load(run.output);
  std::multiset<std::string> found;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < model.images.size(); ++i) {
    found.insert(image_name(image_in(model, i)));
    bytes += image_in(model, i).size();
  }
  EXPECT_EQ(found, GetParam().images);
  std::set<int> shown;
  for (const tinygltf::Texture& texture : model.textures) {
    ASSERT_GE(texture.source, 0);
    ASSERT_LT(texture.source, static_cast<int>(model.images.size()));
    shown.insert(texture.source);
  }
  EXPECT_EQ(shown.size(), model.images.size());
  const ReadMetrics metrics = read_metrics(run.metrics);
  EXPECT_EQ(metrics.texture_bytes, bytes);
  EXPECT_EQ(metrics.visible_triangles, 6U);
  EXPECT_FALSE(fs::exists(folder / ".source-model.glb"));
  EXPECT_FALSE(fs::exists(folder / ".source-unpacked"));
  expect_validator_clean(run.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizerProgramImages,
    ::testing::Values(
        // Spellings the import check resolves to one entry.
        SharedImageCase{
            "ZipFileInThreeSpellings",
            quads_in_zip(three_quads({named("tex/skin.png"), named("TEX/Skin.PNG"), named("tex/sk%69n.png")}),
                         {{"tex/skin.png", kPng}}),
            {"kPng"}},
        SharedImageCase{"ZipTwoFilesOfEqualBytes",
                        quads_in_zip(three_quads({named("a.png"), named("b.png"), named("a.png")}),
                                     {{"a.png", kPng}, {"b.png", kPng}}),
                        {"kPng"}},
        SharedImageCase{"ZipDistinctFiles",
                        quads_in_zip(three_quads({named("a.png"), named("b.png"), named("c.png")}),
                                     {{"a.png", kPng}, {"b.png", kOtherPng}, {"c.png", kThirdPng}}),
                        {"kPng", "kOtherPng", "kThirdPng"}},
        // Ranges of the buffer file beside the glTF, and of the BIN chunk of a GLB in a ZIP.
        SharedImageCase{"ZipBufferFileRangesOfEqualBytes",
                        quads_in_zip(three_quads({on_view(0), on_view(1), on_view(1)}, kPngTwice,
                                                 {{0, kPng.size()}, {kSecondPngAt, kPng.size()}}),
                                     {}),
                        {"kPng"}},
        SharedImageCase{"ZipGlbOneBufferView",
                        testing::make_zip({{"quads.glb", testing::make_textured_quads_glb(
                                                             three_quads({on_view(0), on_view(0), on_view(0)},
                                                                         kPng, {{0, kPng.size()}}))}}),
                        {"kPng"}},
        SharedImageCase{"GlbOneBufferView",
                        testing::make_textured_quads_glb(three_quads({on_view(0), on_view(0), on_view(0)},
                                                                     kPng, {{0, kPng.size()}})),
                        {"kPng"}},
        SharedImageCase{"GlbViewsOverOneRange",
                        testing::make_textured_quads_glb(
                            three_quads({on_view(0), on_view(1), on_view(2)}, kPng,
                                        {{0, kPng.size()}, {0, kPng.size()}, {0, kPng.size()}})),
                        {"kPng"}},
        SharedImageCase{
            "GlbRangesOfEqualBytes",
            testing::make_textured_quads_glb(three_quads({on_view(0), on_view(1), on_view(1)}, kPngTwice,
                                                         {{0, kPng.size()}, {kSecondPngAt, kPng.size()}})),
            {"kPng"}},
        SharedImageCase{"GlbDistinctRanges", glb_with_distinct_images(), {"kPng", "kOtherPng", "kThirdPng"}},
        SharedImageCase{"GlbDataUrisInAnyLetterCase",
                        testing::make_textured_quads_glb(
                            three_quads({named("data:image/png;base64," + testing::base64(kPng)),
                                         named("DATA:image/png;BASE64," + testing::base64(kPng)),
                                         named("Data:image/png;base64," + testing::base64(kPng))})),
                        {"kPng"}}),
    case_name<SharedImageCase>);

// A bare GLB that needs no change is handed to gltfpack as it is; one whose images are merged gets
// a new JSON chunk and keeps its BIN chunk byte for byte.
TEST(SourceUnpackImages, BareGlbIsRewrittenOnlyWhenImagesMerge) {
  test::TempFolder folder;
  const std::string distinct = glb_with_distinct_images();
  const fs::path as_is = folder.write_file("distinct.glb", distinct);
  auto unpacked = unpack_source(as_is, folder.path());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(unpacked->model, as_is);
  EXPECT_FALSE(fs::exists(folder / kRewrittenGlbName));

  const std::string shared = testing::make_textured_quads_glb(
      three_quads({on_view(0), on_view(1), on_view(0)}, kPng, {{0, kPng.size()}, {0, kPng.size()}}));
  unpacked = unpack_source(folder.write_file("shared.glb", shared), folder.path());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(unpacked->model, folder / kRewrittenGlbName);
  const std::string rewritten = read_all(unpacked->model);
  const auto json_length = [](const std::string& glb) {
    std::uint32_t length = 0;
    std::memcpy(&length, glb.data() + 12, 4);
    return length;
  };
  EXPECT_EQ(rewritten.substr(20 + json_length(rewritten)), shared.substr(20 + json_length(shared)));
  auto parsed = json::parse(rewritten.substr(20, json_length(rewritten)));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("images")->as_array().size(), 1U);
  for (const json::Value& texture : parsed->find("textures")->as_array()) {
    EXPECT_EQ(texture.find("source")->as_uint(), 0U);
  }
  remove_unpacked_source(folder.path());
}

// Images 0 and 1 on one range of kPng, image 2 on kOtherPng, with the textures given as JSON.
std::string glb_with_textures(const std::string& textures) {
  testing::SplitModel split = testing::make_textured_quads(
      three_quads({on_view(0), on_view(1), on_view(2)}, kPng + kOtherPng,
                  {{0, kPng.size()}, {0, kPng.size()}, {kPng.size(), kOtherPng.size()}}));
  const std::size_t from = split.gltf.find("\"textures\":[");
  const std::size_t to = split.gltf.find("],\"images\"");
  split.gltf.replace(from, to + 1 - from, "\"textures\":" + textures);
  return fixture::build_glb({{fixture::kJson, fixture::padded(split.gltf), std::nullopt},
                             {fixture::kBin, split.bin, std::nullopt}});
}

struct RenumberCase {
  const char* name;
  std::string textures;
  // Each texture's source and its extension's source (-1: none) after the rewrite; empty when the
  // model must be handed on as it is.
  std::vector<std::pair<int, int>> sources;
  friend void PrintTo(const RenumberCase& c, std::ostream* out) { *out << c.name; }
};

class SourceUnpackRenumbering : public ::testing::TestWithParam<RenumberCase> {};

// Every image index a texture names follows the merge, its extensions' too; a texture naming an
// image that is not there leaves the model as it is rather than let a renumbering point it at one.
TEST_P(SourceUnpackRenumbering, FollowsTheMergedImages) {
  test::TempFolder folder;
  const std::string glb = glb_with_textures(GetParam().textures);
  ASSERT_TRUE(sketchfab::validate_glb(glb, "model.glb", {}));
  const fs::path source = folder.write_file("source.glb", glb);
  auto unpacked = unpack_source(source, folder.path());
  ASSERT_TRUE(unpacked) << unpacked.error();
  if (GetParam().sources.empty()) {
    EXPECT_EQ(unpacked->model, source);
    return;
  }
  const std::string rewritten = read_all(unpacked->model);
  std::uint32_t length = 0;
  std::memcpy(&length, rewritten.data() + 12, 4);
  auto parsed = json::parse(rewritten.substr(20, length));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("images")->as_array().size(), 2U);
  std::vector<std::pair<int, int>> sources;
  for (const json::Value& texture : parsed->find("textures")->as_array()) {
    const json::Value* extensions = texture.find("extensions");
    const json::Value* other = extensions != nullptr ? extensions->find("EXT_texture_webp") : nullptr;
    sources.emplace_back(static_cast<int>(texture.find("source")->as_uint()),
                         other != nullptr ? static_cast<int>(other->find("source")->as_uint()) : -1);
  }
  EXPECT_EQ(sources, GetParam().sources);
  remove_unpacked_source(folder.path());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceUnpackRenumbering,
    ::testing::Values(
        RenumberCase{
            "TexturesAndExtensionSources",
            R"([{"source":1,"extensions":{"EXT_texture_webp":{"source":2}}},{"source":2},{"source":0}])",
            {{0, 1}, {1, -1}, {0, -1}}},
        RenumberCase{"TextureNamingAMissingImage", R"([{"source":0},{"source":1},{"source":5}])", {}},
        RenumberCase{"ExtensionNamingAMissingImage",
                     R"([{"source":0,"extensions":{"EXT_texture_webp":{"source":3}}},{"source":1}])",
                     {}}),
    case_name<RenumberCase>);

struct DataUriCase {
  const char* name;
  std::string source;
  friend void PrintTo(const DataUriCase& c, std::ostream* out) { *out << c.name; }
};

class OptimizerProgramDataUri : public ::testing::TestWithParam<DataUriCase> {};

// The import accepts a data URI in any letter case; gltfpack reads only "data:" and ";base64".
TEST_P(OptimizerProgramDataUri, OptimisesWhatTheImportAccepts) {
  ASSERT_TRUE(sketchfab::extract_downloaded_model(GetParam().source, "application/octet-stream"));
  test::TempFolder folder;
  const OptimizerRun run = run_optimizer(folder, GetParam().source, kQuestProfile);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const ReadMetrics metrics = read_metrics(run.metrics);
  EXPECT_EQ(metrics.visible_triangles, 202U);
  EXPECT_EQ(metrics.max_texture_dimension, 16U);
  expect_validator_clean(run.output);
}

// The textured grid with its buffer and image in data URIs of the given prefixes ("" for the image:
// a file beside it), as a glTF in a ZIP or in a bare GLB of one JSON chunk.
std::string grid_with_data_uris(std::string buffer_prefix, std::string image_prefix, bool in_zip) {
  ModelShape shape;
  shape.texture_side = 16;
  const testing::SplitModel plain = testing::make_split_gltf(shape, "a.bin", "t.png");
  const std::string json =
      testing::make_split_gltf(shape, buffer_prefix + testing::base64(plain.bin),
                               image_prefix.empty() ? "t.png" : image_prefix + testing::base64(plain.image))
          .gltf;
  if (!in_zip) return fixture::build_glb({{fixture::kJson, fixture::padded(json), std::nullopt}});
  std::vector<std::pair<std::string, std::string>> files = {{"model.gltf", json}};
  if (image_prefix.empty()) files.emplace_back("t.png", plain.image);
  return testing::make_zip(files);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizerProgramDataUri,
    ::testing::Values(DataUriCase{"UpperCaseBufferInZip",
                                  grid_with_data_uris("DATA:application/octet-stream;base64,", "", true)},
                      DataUriCase{"MixedCaseBufferAndImageInZip",
                                  grid_with_data_uris("Data:application/octet-stream;BASE64,",
                                                      "dAtA:image/png;Base64,", true)},
                      DataUriCase{"UpperCaseBufferAndImageInBareGlb",
                                  grid_with_data_uris("DATA:application/octet-stream;base64,",
                                                      "DATA:image/png;base64,", false)}),
    case_name<DataUriCase>);

// Under memory pressure the kernel is to end an optimizer run rather than the service: the program
// raises its own score as it starts. Its configuration is a FIFO here, so that it waits, running,
// while the test reads the score.
TEST(OptimizerProgram, RaisesItsOwnOomScoreAsItStarts) {
  if (read_all("/proc/self/oom_score_adj") == "1000\n") GTEST_SKIP() << "the tests already run at score 1000";
  test::TempFolder folder;
  const fs::path source = folder.write_file("source.glb", testing::make_glb({}));
  const fs::path config = folder / "optimization-config.json";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0) << std::strerror(errno);
  test::ChildProcess child({optimizer_program(),
                            {"--source", source.string(), "--output", folder.path().string(), "--config",
                             config.string(), "--metrics", (folder / "metrics.json").string()},
                            std::nullopt,
                            std::nullopt});
  // Opening the FIFO to write succeeds once the program has opened it to read.
  const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
  int fd = -1;
  while (fd < 0) {
    fd = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) break;
    ASSERT_EQ(errno, ENXIO) << std::strerror(errno);
    ASSERT_FALSE(child.wait_for_exit(std::chrono::milliseconds(0))) << child.stderr_text();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  const std::string score = read_all(fs::path("/proc") / std::to_string(child.pid()) / "oom_score_adj");
  const std::string profile = kQuestProfile;
  EXPECT_EQ(::write(fd, profile.data(), profile.size()), static_cast<ssize_t>(profile.size()));
  ::close(fd);
  const auto exit = child.wait_for_exit(kExitDeadline);
  ASSERT_TRUE(exit && exit->exit_code);
  EXPECT_EQ(*exit->exit_code, 0) << child.stderr_text();
  EXPECT_EQ(score, "1000\n");
}

}  // namespace
}  // namespace qm::optimizer
