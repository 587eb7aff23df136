// Reading one text as ranges on several threads gives what the
// single-threaded reader gives: the same document or the same first error,
// wherever the ranges are cut, over generated texts and the fuzz corpus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/kivol/kivol.hpp"
#include "kivo/kivol/projection.hpp"
#include "kivo/kivol/ranges.hpp"
#include "kivo/support/interrupt.hpp"

namespace kivo {
namespace {

std::string describe(const std::expected<KivolDocument, KivolError>& r) {
  if (!r) return "error " + r.error().display();
  std::ostringstream o;
  o << r->records.size() << " records, " << r->diagnostics.size() << " diagnostics, "
    << r->field_lists.size() << " field lists";
  return o.str();
}

// The whole comparison: records, their lines and lists, diagnostics in order,
// field lists, version, or the same error.
void expect_same_doc(const std::expected<KivolDocument, KivolError>& want,
                     const std::expected<KivolDocument, KivolError>& got, const std::string& where) {
  ASSERT_EQ(want.has_value(), got.has_value()) << where << ": " << describe(want) << " / " << describe(got);
  if (!want) {
    EXPECT_EQ(want.error(), got.error()) << where << ": " << want.error().display() << " / "
                                         << got.error().display();
    return;
  }
  EXPECT_EQ(want->version, got->version) << where;
  EXPECT_EQ(want->record_lines, got->record_lines) << where;
  EXPECT_EQ(want->record_field_lists, got->record_field_lists) << where;
  EXPECT_EQ(want->field_lists, got->field_lists) << where;
  EXPECT_EQ(want->skipped_patterns, got->skipped_patterns) << where;
  ASSERT_EQ(want->records.size(), got->records.size()) << where;
  for (std::size_t i = 0; i < want->records.size(); ++i) {
    ASSERT_TRUE(want->records[i] == got->records[i]) << where << ": record " << i;
  }
  ASSERT_EQ(want->diagnostics.size(), got->diagnostics.size()) << where;
  for (std::size_t i = 0; i < want->diagnostics.size(); ++i) {
    const Diagnostic &a = want->diagnostics[i], &b = got->diagnostics[i];
    ASSERT_EQ(a, b) << where << ": diagnostic " << i << ": " << a.message << " @" << a.line << "#"
                    << a.record_index << " / " << b.message << " @" << b.line << "#" << b.record_index;
  }
}

// Every record the range readers give, through the driver, numbered with the
// delivery's record offsets, against the in-memory stream.
void expect_same_stream(std::string_view text, const KivolPlan& plan, std::size_t threads,
                        const std::string& where) {
  auto stream = KivolStream::open(text, false);
  ASSERT_TRUE(stream) << where;
  struct Part {
    std::vector<KivolRecord> records;
    std::optional<KivolError> error;
    std::vector<Diagnostic> trailing;
  };
  std::size_t expected_range = 0, expected_first = 0;
  bool ended = false;
  run_kivol_ranges(
      plan, threads,
      [](KivolRangeReader& reader) {
        Part part;
        for (;;) {
          auto r = reader.next();
          if (!r) {
            part.error = r.error();
            break;
          }
          if (!*r) break;
          part.records.push_back(std::move(**r));
        }
        part.trailing = reader.trailing_diagnostics();
        return part;
      },
      [](const Part& p) { return p.records.size(); },
      [&](const RangeDelivery& d, Part part) {
        EXPECT_EQ(d.range, expected_range++) << where;
        EXPECT_EQ(d.first_record, expected_first) << where;
        expected_first += part.records.size();
        for (KivolRecord& rec : part.records) {
          auto want = stream->next();
          EXPECT_TRUE(want && *want) << where << ": extra record at line " << rec.line;
          if (!want || !*want) return false;
          rec.index += d.first_record;
          for (Diagnostic& diag : rec.diagnostics) diag.record_index += d.first_record;
          EXPECT_EQ((*want)->index, rec.index) << where;
          EXPECT_EQ((*want)->line, rec.line) << where;
          EXPECT_EQ((*want)->field_list, rec.field_list) << where;
          EXPECT_TRUE((*want)->values == rec.values) << where << ": record at line " << rec.line;
          EXPECT_EQ((*want)->diagnostics, rec.diagnostics) << where << ": record at line " << rec.line;
        }
        if (part.error) {
          auto want = stream->next();
          EXPECT_FALSE(want) << where << ": unexpected " << part.error->display();
          if (!want) EXPECT_EQ(want.error(), *part.error) << where;
          ended = true;
          return false;
        }
        if (d.range + 1 == plan.ranges().size()) {
          auto want = stream->next();
          EXPECT_TRUE(want && !*want) << where << ": the stream has more";
          for (Diagnostic& diag : part.trailing) diag.record_index += d.first_record;
          EXPECT_EQ(stream->trailing_diagnostics(), part.trailing) << where;
          ended = true;
        }
        return true;
      });
  EXPECT_TRUE(ended) << where;
}

// The plan's own contract: consecutive ranges from after the prologue to the
// end, each later one starting at a line start with its true line number.
void expect_plan_shape(std::string_view text, const KivolPlan& plan, const std::string& where) {
  const auto& ranges = plan.ranges();
  ASSERT_FALSE(ranges.empty()) << where;
  EXPECT_EQ(ranges.back().end, text.size()) << where;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Only a text that ends right after its prologue has an empty range.
    if (i == 0) {
      EXPECT_LE(ranges[i].begin, ranges[i].end) << where;
      continue;
    }
    EXPECT_LT(ranges[i].begin, ranges[i].end) << where << ": range " << i;
    EXPECT_EQ(ranges[i].begin, ranges[i - 1].end) << where;
    EXPECT_EQ(text[ranges[i].begin - 1], '\n') << where;
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.begin() + ranges[i].begin, '\n'));
    EXPECT_EQ(ranges[i].first_line, lines + 1) << where << ": range " << i;
  }
}

void expect_same_everywhere(const std::string& text, const std::vector<std::size_t>& sizes,
                            const std::string& name) {
  for (bool validate : {false, true}) {
    const auto want = parse_lines_with(text, validate);
    const auto want_json = kivol_text_to_ndjson(text, validate);
    for (std::size_t bytes : sizes) {
      const std::string where = name + " range_bytes=" + std::to_string(bytes) +
                                (validate ? " validate" : "");
      const std::size_t threads = 2 + bytes % 2;
      expect_same_doc(want, parse_lines_with(text, validate, KivolReadOptions{threads, bytes}), where);
      const auto got_json = kivol_text_to_ndjson(text, validate, KivolReadOptions{threads, bytes});
      ASSERT_EQ(want_json.has_value(), got_json.has_value()) << where;
      if (want_json) {
        EXPECT_EQ(*want_json, *got_json) << where;
        const auto array = kivol_text_to_json(text, validate, KivolReadOptions{threads, bytes});
        ASSERT_TRUE(array) << where;
        EXPECT_EQ(*kivol_text_to_json(text, validate), *array) << where;
      } else {
        EXPECT_EQ(want_json.error(), got_json.error()) << where;
      }
      if (validate) continue;
      auto plan = plan_kivol_ranges(text, KivolRangeOptions{threads, bytes, false});
      if (!plan) continue;
      expect_plan_shape(text, *plan, where);
      expect_same_stream(text, *plan, threads, where);
    }
  }
}

std::vector<std::size_t> every_size(std::size_t n) {
  std::vector<std::size_t> sizes;
  for (std::size_t b = 1; b <= n + 1; ++b) sizes.push_back(b);
  return sizes;
}

std::string fields_4096() {
  std::string s = "!fields f0";
  for (int i = 1; i < 4096; ++i) s += "; f" + std::to_string(i);
  return s + "\n";
}

// Small documents, each cut at every range size from 1 byte up: every record
// line that may begin a range is a cut for some size.
TEST(KivolRanges, GeneratedTextsCutEverywhere) {
  const std::string cases[] = {
      // Plain records, a last line without a line feed.
      "!kivol 1\n!fields id(int); name\n1; a\n2; b\n3; c\n4; d",
      // Blocks that cross every possible cut, blank lines inside and after.
      "!kivol 1\n!fields id(int); tags[block]\n1\n  tags:\n    - x\n\n    - y\n\n2\n  tags:\n    - z\n3\n4\n"
      "  tags:\n    - w\n",
      // Several field lists, unknown types, casts that fail, arity faults.
      "!kivol 1\n!fields a(int); b\n1; x\nz; y\n1\n!fields c(flaot); d(float)\n1.5; 2\n3; q; extra\n"
      "!fields e\nv\nw\n",
      // Orphans, comments, a `###` comment hiding a field list and records.
      "!kivol 1\n!fields a\n  orphan\nx\ny\n# c\n  orphan2\nz\n###\n!fields b(int)\nq\n###\nw\nv\n"
      "// c\nu\n  ###\nt\n",
      // CRLF and a byte order mark.
      "\xEF\xBB\xBF!kivol 1\r\n!fields a(int); b\r\n1; x\r\n2; y\r\n  b: 3\r\n3; z\r\n4; w\r\n",
      // Errors late in the text: an unknown directive, a record before any list.
      "!kivol 1\n!fields a\nx\ny\nz\n!what\nw\n",
      "!kivol 1\n# c\nx\ny\n!fields a\nz\n",
      "!kivol 1\n!fields a\nx\ny\n!kivol 2\nz\n",
      // Constraints checked in validating mode.
      "!kivol 1\n!fields id[type:int, min:2]; name[required]\n1; a\n2;\n3; ''\n4; d\n",
      // A repeated prologue, indented `!fields` and `#` as data.
      "!kivol 1\n!fields a; b[block]\nx\n  b:\n    !fields c\n!kivol 1\ny\n#z\nw #x\n",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    expect_same_everywhere(cases[i], every_size(cases[i].size()), "case " + std::to_string(i));
  }
}

// The in-memory limits give the single-threaded error, from whichever range
// passes them.
TEST(KivolRanges, LimitsInRangeOrder) {
  std::string over_cells = "!kivol 1\n" + fields_4096();
  for (int i = 0; i < 300; ++i) over_cells += "x\n";
  const auto want = parse_lines_with(over_cells, false);
  ASSERT_FALSE(want);
  ASSERT_EQ(want.error().kind, KivolErrorKind::LimitExceeded);
  expect_same_everywhere(over_cells, {1, 64, 30000}, "cells");
}

// Ranges of a realistic size for a document of a few megabytes, which the
// planner cuts on its own.
TEST(KivolRanges, AutomaticRanges) {
  std::string text = "!kivol 1\n!fields id(int); name; score(float); tags[block]\n";
  for (int i = 0; i < 120000; ++i) {
    text += std::to_string(i) + "; name " + std::to_string(i * 7) + "; " + std::to_string(i % 100) + ".5\n";
    if (i % 1000 == 0) text += "  tags:\n    - t" + std::to_string(i) + "\n";
    if (i % 50000 == 49999) text += "!fields id(int); other\n";
  }
  auto plan = plan_kivol_ranges(text, KivolRangeOptions{2, 0, false});
  ASSERT_TRUE(plan);
  EXPECT_GE(plan->ranges().size(), 2u);
  expect_plan_shape(text, *plan, "automatic");
  expect_same_doc(parse_lines_with(text, false), parse_lines_with(text, false, KivolReadOptions{0, 0}),
                  "automatic");
  // A text under two ranges' worth stays whole.
  auto small = plan_kivol_ranges("!kivol 1\n!fields a\nx\ny\n", KivolRangeOptions{2, 0, false});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->ranges().size(), 1u);
}

// Every input the fuzzer kept, cut at several sizes.
TEST(KivolRanges, FuzzCorpus) {
  const std::filesystem::path dir = std::filesystem::path(KIVO_TEST_DATA) / ".." / ".." / ".." / "fuzz" /
                                    "corpus" / "kivol";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_same_everywhere(text, {1, 2, 3, 5, 8, 13, 40, 200, text.size() / 2 + 1},
                           entry.path().filename().string());
    if (HasFatalFailure()) return;
    ++files;
  }
  EXPECT_GT(files, 100u);
}

// Ctrl-C during a read on several threads stops it; the caller then sees
// the Interrupt stopped and drops the result.
TEST(KivolRanges, InterruptStopsEveryThread) {
  std::string text = "!kivol 1\n!fields id(int); name\n";
  for (int i = 0; i < 200000; ++i) text += std::to_string(i) + "; n\n";
  int calls = 0;
  Interrupt interrupt([](void* c) noexcept { return ++*static_cast<int*>(c) > 3; }, &calls);
  InterruptScope scope(interrupt);
  auto doc = parse_lines_with(text, false, KivolReadOptions{2, 4096});
  EXPECT_TRUE(interrupt.stopped());
  if (doc) EXPECT_LT(doc->records.size(), 200000u);
}

}  // namespace
}  // namespace kivo
