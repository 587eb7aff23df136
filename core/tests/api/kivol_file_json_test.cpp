#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivo/api/kivol_file_json.hpp"
#include "kivo/json/writer.hpp"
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

namespace {

// What a projection gives: its bytes, its diagnostics and how it ended.
struct Outcome {
  std::string out;
  std::vector<Diagnostic> diagnostics;
  std::size_t diagnostic_count = 0;
  std::string end;  // the error's line and message, or "ok"
};

std::string describe(const KivolStreamError& e) {
  if (const KivolError* k = e.kivol()) return std::to_string(k->line) + ": " + k->message;
  return "io: " + e.io()->message();
}

// The records one by one from the file stream, each written as a value.
Outcome record_by_record(const std::string& path, bool validate, bool lines) {
  Outcome o;
  auto s = KivolFileStream::open(path, validate);
  if (!s) return Outcome{"", {}, 0, describe(s.error())};
  if (!lines) o.out += '[';
  o.end = "ok";
  for (std::size_t n = 0;; ++n) {
    auto r = s->next();
    if (!r) {
      o.end = describe(r.error());
      break;
    }
    if (!*r) break;
    if (!lines && n) o.out += ',';
    write_json_depth(o.out, (*r)->values, 0);
    if (lines) o.out += '\n';
  }
  if (!lines && o.end == "ok") o.out += ']';
  o.diagnostics = s->diagnostics();
  o.diagnostic_count = s->diagnostic_count();
  return o;
}

Outcome by_pieces(const std::string& path, bool validate, bool lines, std::size_t piece) {
  Outcome o;
  const auto shape = lines ? KivolFileJson::Shape::Lines : KivolFileJson::Shape::Array;
  auto p = KivolFileJson::open(path, validate, shape);
  if (!p) return Outcome{"", {}, 0, describe(p.error())};
  o.end = "ok";
  for (;;) {
    auto more = p->fill(o.out, piece);
    if (!more) {
      o.end = describe(more.error());
      break;
    }
    if (!*more) break;
  }
  o.diagnostics = p->diagnostics();
  o.diagnostic_count = p->diagnostic_count();
  return o;
}

}  // namespace

// Records written straight from their line and records built (blocks, cast
// failures, wrong part counts, pending diagnostics, validation) interleave in
// one output that matches the record-by-record stream in bytes, diagnostics
// and the error that ends it, for every piece size.
TEST(KivolFileJson, SameAsRecordByRecord) {
  const std::string texts[] = {
      // Cast failures and part counts raise diagnostics between clean records.
      "!kivol 1\n!fields id(int); name; score(float)\n1; Ann; 9.5\nx; Bo; 1\n2; Cy\n3; D; 1; extra\n"
      "4; 'q; r'; 2.5\n5; ''; \n",
      // A block, several field lists, a field list diagnostic, an orphan line.
      "!kivol 1\n!fields t[block]; n(int)\n; 1\n  t: one\n\n  t: two\n; 2\n!fields z; w(flaot)\nq; 1\n"
      "r; 2\n  orphan\n!fields k(bool)\ntrue\nno\n",
      // CRLF, a byte order mark, a comment, no line feed at the end.
      "\xEF\xBB\xBF!kivol 1\r\n!fields a(int); b\r\n1; x\r\n###\r\nnot a record\r\n###\r\n2; y\r\n3; z",
      // A hard error late in the file, after clean records.
      "!kivol 1\n!fields a(int)\n1\n2\n3\n!bogus\n4\n",
      // Invalid UTF-8 on a block line and on a record line.
      "!kivol 1\n!fields a; b[block]\n1\n2\n  b: \xFF\n3\n",
      "!kivol 1\n!fields a\n1\n\xC3\n",
      // Constraints, checked when validating.
      "!kivol 1\n!fields id(int)[min:2]; name[required]\n1; a\n2; b\n3;\n",
  };
  // Enough records that the output buffer grows inside one call, and a record
  // that is rewound after the buffer moved.
  std::string many = "!kivol 1\n!fields n(int); s; b[block]\n";
  for (int i = 0; i < 400; ++i) {
    many += (i % 7 == 3 ? "x" : std::to_string(i)) + "; word" + std::to_string(i) + "\n";
    if (i % 50 == 10) many += "  b: [1, 2]\n";
  }
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.push_back(many);
  for (const std::string& text : all) {
    const std::string path = write_temp("kivol_file_json_same", text);
    for (bool validate : {false, true}) {
      for (bool lines : {false, true}) {
        const Outcome want = record_by_record(path, validate, lines);
        for (std::size_t piece : {std::size_t{0}, std::size_t{20}, std::size_t{700}, std::size_t{1} << 20}) {
          const Outcome got = by_pieces(path, validate, lines, piece);
          SCOPED_TRACE(text + " validate=" + std::to_string(validate) + " lines=" + std::to_string(lines) +
                       " piece=" + std::to_string(piece));
          EXPECT_EQ(got.end, want.end);
          EXPECT_EQ(got.out, want.out);  // after an error, the records before it
          EXPECT_EQ(got.diagnostics, want.diagnostics);
          EXPECT_EQ(got.diagnostic_count, want.diagnostic_count);
        }
      }
    }
    std::filesystem::remove(path);
  }
}
