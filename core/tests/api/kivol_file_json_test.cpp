#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kivo/api/kivol_file_json.hpp"
#include "kivo/kivol/projection.hpp"

using namespace kivo;

namespace {

std::string write_temp(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// The whole output of a projection read in pieces of `piece` bytes or more.
std::string project(const std::string& path, KivolFileJson::Shape shape, std::size_t piece,
                    std::size_t* records) {
  auto p = KivolFileJson::open(path, false, shape);
  EXPECT_TRUE(p.has_value());
  std::string out;
  std::size_t calls = 0;
  for (;;) {
    auto more = p->fill(out, piece);
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
    ++calls;
  }
  EXPECT_GE(calls, 1u);
  *records = p->records();
  EXPECT_EQ(p->bytes_read(), std::filesystem::file_size(path));
  return out;
}

}  // namespace

// Any piece size gives the bytes of the whole-text projections.
TEST(KivolFileJson, SameBytesAsTheTextProjections) {
  const std::string texts[] = {
      "!kivol 1\n!fields id(int); name; score(float)\n1; Ann; 9.5\n2; Bo; x\n",
      "!kivol 1\n!fields a\n",
      "!kivol 1\n!fields t[block]; n(int)\n; 1\n  line one\n  line two\n; 2\n!fields z\nq\n",
  };
  for (const std::string& text : texts) {
    const std::string path = write_temp("kivol_file_json", text);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
      std::size_t records = 0;
      EXPECT_EQ(project(path, KivolFileJson::Shape::Lines, piece, &records),
                *kivol_text_to_ndjson(text, false))
          << text << piece;
      EXPECT_EQ(project(path, KivolFileJson::Shape::Array, piece, &records), *kivol_text_to_json(text, false))
          << text << piece;
    }
    std::filesystem::remove(path);
  }
}

TEST(KivolFileJson, ErrorsOfTheStream) {
  EXPECT_FALSE(KivolFileJson::open("/nonexistent/x.kivol", false, KivolFileJson::Shape::Lines).has_value());
  const std::string path = write_temp("kivol_file_json_bad", "!kivol 1\n!fields a\n1\n!bogus\n");
  auto p = KivolFileJson::open(path, false, KivolFileJson::Shape::Lines);
  ASSERT_TRUE(p.has_value());
  std::string out;
  auto more = p->fill(out, 1 << 20);
  ASSERT_FALSE(more.has_value());
  ASSERT_NE(more.error().kivol(), nullptr);
  EXPECT_EQ(more.error().kivol()->line, 4u);
  std::filesystem::remove(path);
}
