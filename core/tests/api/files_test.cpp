// Document files: the default base path, the resolving load and the save.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "kivo/api/files.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/parser.hpp"

using namespace kivo;

namespace {

// A fresh directory under the system's temporary one, removed at the end.
class TempDir {
 public:
  // The directory name includes the process id so separate test processes do not share it.
  // Removing it first clears anything a previous run left behind. create_directories also makes
  // "sub", which the include test reads from.
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("kivo_api_files_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_ / "sub");
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Any existing file with that name is replaced. The temporary stream closes at the end of the
  // statement, so the file is complete before the returned path is used.
  std::string file(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  std::string path(const std::string& name = "") const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

// A trailing slash is dropped before the parent is taken, so "a/b/" gives "a". Repeated slashes
// fold into one. A bare file name gives "". A path that is empty or made only of slashes has no
// base.
TEST(ApiFiles, DefaultBasePathIsTheParentDirectory) {
  const struct {
    const char* path;
    std::optional<std::string> base;
  } cases[] = {
      {"a/b.kivo", "a"},   {"a/b/c.kivo", "a/b"}, {"b.kivo", ""},     {"/b.kivo", "/"},
      {"//b.kivo", "/"},   {"a//b.kivo", "a"},    {"a/b/", "a"},      {"/a/b.kivo///", "/a"},
      {"/", std::nullopt}, {"///", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(default_base_path(c.path), c.base);
  }
}

TEST(ApiFiles, ResolveFileIncludesBesideTheFileUnlessGivenABase) {
  TempDir dir;
  dir.file("inc.kivo", "who top\n");
  dir.file("sub/inc.kivo", "who sub\n");
  // The include names a relative path. With no base_path it is looked up beside main.kivo, which
  // finds the top-level inc.kivo. Setting base_path to "sub" makes the same line read sub/inc.kivo
  // instead.
  const std::string main = dir.file("main.kivo", "!active\nv:include inc.kivo\nn:calc 1 + 1\n");

  auto beside = resolve_file(main, Options{});
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(to_canonical_json(*beside), R"({"n":2,"v":{"who":"top"}})");

  Options elsewhere;
  elsewhere.base_path = dir.path("sub");
  auto given = resolve_file(main, elsewhere);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(to_canonical_json(*given), R"({"n":2,"v":{"who":"sub"}})");

  // A missing file fails as a FileError that carries errno ENOENT.
  auto missing = resolve_file(dir.path("absent.kivo"), Options{});
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(std::holds_alternative<FileError>(missing.error()));
  EXPECT_EQ(std::get<FileError>(missing.error()).code, ENOENT);
}

TEST(ApiFiles, ResolveFileRefusesATextPastTheInputLimit) {
  TempDir dir;
  // The file holds one byte more than MAX_INPUT_BYTES. The message gives both the file's size and
  // the limit in bytes.
  const std::string big = dir.file("big.kivo", std::string(MAX_INPUT_BYTES + 1, 'a'));
  auto refused = resolve_file(big, Options{});
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<InputTooLarge>(refused.error()));
  EXPECT_EQ(std::get<InputTooLarge>(refused.error()).message,
            "document is 16777217 bytes, more than the 16777216 bytes a document may have");
}

TEST(ApiFiles, SaveWritesTheTextOrNamesTheFailure) {
  TempDir dir;
  Object root;
  root.insert("b", Value(std::int64_t{1}));
  root.insert("a", Value("x"));
  const std::string target = dir.path("out.kivo");
  // The keys are inserted as b then a, but the saved text lists them sorted: "a x\nb 1\n".
  ASSERT_TRUE(save_document(target, Value(std::move(root))).has_value());
  auto written = read_document_file(target);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, "a x\nb 1\n");

  // A list is no document: nothing is written.
  auto unwritable = save_document(dir.path("list.kivo"), Value(Array{Value(std::int64_t{1})}));
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(std::holds_alternative<WriteError>(unwritable.error()));
  EXPECT_FALSE(std::filesystem::exists(dir.path("list.kivo")));

  // A missing parent directory is not created; the save fails as a FileError with ENOENT.
  auto no_dir = save_document(dir.path("none/out.kivo"), Value(Object{}));
  ASSERT_FALSE(no_dir.has_value());
  ASSERT_TRUE(std::holds_alternative<FileError>(no_dir.error()));
  EXPECT_EQ(std::get<FileError>(no_dir.error()).code, ENOENT);
}
