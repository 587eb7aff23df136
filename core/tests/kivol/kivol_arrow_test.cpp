// KIVOL records as Arrow: the column types of the mapping, the buffers of a
// batch as the C data interface lays them out (validity bits, bit-packed
// bools, 32- and 64-bit offsets), the stream's batches with one and several
// threads, and the release of structs a consumer moved out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kivo/kivol/arrow.hpp"
#include "kivo/kivol/kivol.hpp"

namespace kivo {
namespace {

KivolArrowReader reader_of(std::string_view text, ArrowExportOptions options = {}) {
  auto reader = KivolArrowReader::from_text(text, false, options);
  if (!reader) {
    ADD_FAILURE() << text << "\n" << reader.error().display();
    return KivolArrowReader(KivolDocument{}, options);
  }
  return std::move(*reader);
}

std::string types_of(std::string_view text) {
  std::string out;
  const KivolArrowReader reader = reader_of(text);
  for (const ArrowColumn& c : reader.layout().columns) {
    if (!out.empty()) out += ' ';
    out += c.name + ':' + std::string(arrow_column_type_name(c.type));
  }
  return out;
}

TEST(KivolArrow, ColumnTypes) {
  struct Case {
    const char* body;
    const char* types;
  } cases[] = {
      // Declared types hold whatever the values are; failed casts are null.
      {"!fields a(int); b(float); c(bool); d(string)\nx; 1; true; 7\n", "a:int64 b:float64 c:bool d:utf8"},
      {"!fields a[type:int]; b[block]\n1\n", "a:int64 b:json"},
      // Untyped: the narrowest type that holds every value.
      {"!fields a; b; c; d; e\n1; 1; true; x; \n2; 2.5; false; 'y'; \n",
       "a:int64 b:float64 c:bool d:utf8 e:utf8"},
      {"!fields a; b; c\n1; true; 1\n; 2; x\n", "a:int64 b:utf8 c:utf8"},
      // Several field lists: one union in first-seen order, kinds merged.
      {"!fields a(int); b\n1; x\n!fields c; a(float)\n3; 2.5\n", "a:float64 b:utf8 c:int64"},
      {"!fields a(int)\n1\n!fields a(string)\nx\n", "a:utf8"},
      {"!fields a\n1\n!fields a[block]; b\n2\n", "a:json b:int64"},
      // A list no record uses still declares its columns and kinds.
      {"!fields a(bool)\n!fields b\n1\n", "a:bool b:int64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(types_of(std::string("!kivol 1\n") + c.body), c.types) << c.body;
  }
}

// The batch of one export, released at the end of the test.
struct Batch {
  ArrowArray array{};
  ~Batch() {
    if (array.release != nullptr) array.release(&array);
  }
  const ArrowArray& column(int c) const { return *array.children[c]; }
};

bool valid(const ArrowArray& a, std::size_t row) {
  const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
  return (bits[row / 8] >> (row % 8)) & 1;
}

template <class T>
T value_at(const ArrowArray& a, std::size_t buffer, std::size_t row) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(a.buffers[buffer]) + row * sizeof(T), sizeof(T));
  return v;
}

template <class Offset>
std::string text_at(const ArrowArray& a, std::size_t row) {
  const auto begin = value_at<Offset>(a, 1, row);
  const auto end = value_at<Offset>(a, 1, row + 1);
  return std::string(static_cast<const char*>(a.buffers[2]) + begin, static_cast<std::size_t>(end - begin));
}

TEST(KivolArrow, BatchBuffers) {
  const std::string text =
      "!kivol 1\n!fields i(int); f; b; s; n[block]\n"
      "1; 2; true; h\xC3\xA9\n  n\n    k\n      - 1\n      - 2\n"
      "x; 2.5; false; ''\n"
      ";\n"
      "!fields s; z\n"
      "w; 9\n";
  ArrowExportOptions options;
  options.batch_rows = 4;
  const KivolArrowReader reader = reader_of(text, options);
  const KivolArrowLayout& layout = reader.layout();
  ASSERT_EQ(layout.columns.size(), 6u);
  Batch batch;
  reader.export_batch(0, &batch.array);
  ASSERT_EQ(batch.array.length, 4);
  ASSERT_EQ(batch.array.n_children, 6);

  const ArrowArray& i = batch.column(0);
  EXPECT_EQ(i.null_count, 3);  // x failed its cast; two records lack it
  EXPECT_TRUE(valid(i, 0));
  EXPECT_FALSE(valid(i, 1));
  EXPECT_EQ(value_at<std::int64_t>(i, 1, 0), 1);

  const ArrowArray& f = batch.column(1);  // int and float: float64
  EXPECT_EQ(value_at<double>(f, 1, 0), 2.0);
  EXPECT_EQ(value_at<double>(f, 1, 1), 2.5);
  EXPECT_FALSE(valid(f, 2));

  const ArrowArray& b = batch.column(2);
  const auto bits = static_cast<const std::uint8_t*>(b.buffers[1])[0];
  EXPECT_EQ(bits & 3, 1);  // row 0 true, row 1 false
  EXPECT_EQ(b.null_count, 2);

  const ArrowArray& s = batch.column(3);
  EXPECT_EQ(text_at<std::int32_t>(s, 0), "h\xC3\xA9");
  EXPECT_EQ(text_at<std::int32_t>(s, 1), "");
  EXPECT_TRUE(valid(s, 1));  // the empty string is a value, not null
  EXPECT_FALSE(valid(s, 2));
  EXPECT_EQ(text_at<std::int32_t>(s, 3), "w");

  const ArrowArray& n = batch.column(4);
  EXPECT_EQ(text_at<std::int32_t>(n, 0), "{\"k\":[1,2]}");
  EXPECT_FALSE(valid(n, 1));

  const ArrowArray& z = batch.column(5);
  EXPECT_EQ(z.null_count, 3);
  EXPECT_EQ(value_at<std::int64_t>(z, 1, 3), 9);

  // Every buffer is 64-byte aligned.
  for (int c = 0; c < 6; ++c) {
    for (std::int64_t k = 0; k < batch.column(c).n_buffers; ++k) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(batch.column(c).buffers[k]) % 64, 0u) << c << ' ' << k;
    }
  }
}

TEST(KivolArrow, LargeOffsetsPastTheLimit) {
  // Batches of two rows: "aaaa" + "bbbb" is 8 bytes, over a limit of 7;
  // the column takes 64-bit offsets in every batch, also the short last one.
  const std::string text = "!kivol 1\n!fields s; t\naaaa; p\nbbbb; q\nc; r\n";
  ArrowExportOptions options;
  options.batch_rows = 2;
  options.utf8_limit = 7;
  const KivolArrowReader reader = reader_of(text, options);
  const auto& columns = reader.layout().columns;
  EXPECT_TRUE(columns[0].large_offsets);
  EXPECT_FALSE(columns[1].large_offsets);  // "p" + "q": 2 bytes

  ArrowSchema schema{};
  reader.export_schema(&schema);
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_STREQ(schema.children[0]->format, "U");
  EXPECT_STREQ(schema.children[1]->format, "u");
  schema.release(&schema);
  EXPECT_EQ(schema.release, nullptr);

  Batch first, last;
  reader.export_batch(0, &first.array);
  reader.export_batch(1, &last.array);
  EXPECT_EQ(text_at<std::int64_t>(first.column(0), 1), "bbbb");
  EXPECT_EQ(text_at<std::int64_t>(last.column(0), 0), "c");
  EXPECT_EQ(text_at<std::int32_t>(first.column(1), 1), "q");

  // Just at the limit stays 32-bit.
  options.utf8_limit = 8;
  EXPECT_FALSE(reader_of(text, options).layout().columns[0].large_offsets);
}

TEST(KivolArrow, JsonColumnMetadata) {
  const KivolArrowReader reader = reader_of("!kivol 1\n!fields a; b[block]\n1\n");
  ArrowSchema schema{};
  reader.export_schema(&schema);
  EXPECT_EQ(schema.children[0]->metadata, nullptr);
  const char* meta = schema.children[1]->metadata;
  ASSERT_NE(meta, nullptr);
  std::int32_t pairs, key_len;
  std::memcpy(&pairs, meta, 4);
  std::memcpy(&key_len, meta + 4, 4);
  EXPECT_EQ(pairs, 2);
  EXPECT_EQ(std::string(meta + 8, key_len), "ARROW:extension:name");
  std::int32_t value_len;
  std::memcpy(&value_len, meta + 8 + key_len, 4);
  EXPECT_EQ(std::string(meta + 12 + key_len, value_len), "arrow.json");
  // A consumer moves a child out, then releases the parent and the child.
  ArrowSchema moved = *schema.children[1];
  schema.children[1]->release = nullptr;
  schema.release(&schema);
  EXPECT_STREQ(moved.name, "b");
  moved.release(&moved);
}

// All the int64 values of column 0 over a whole stream, and the batch lengths.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> drain(const KivolArrowReader& reader) {
  ArrowArrayStream stream{};
  reader.export_stream(&stream);
  ArrowSchema schema{};
  EXPECT_EQ(stream.get_schema(&stream, &schema), 0);
  schema.release(&schema);
  std::vector<std::int64_t> values, lengths;
  for (;;) {
    Batch batch;
    EXPECT_EQ(stream.get_next(&stream, &batch.array), 0);
    if (batch.array.release == nullptr) break;
    lengths.push_back(batch.array.length);
    for (std::int64_t r = 0; r < batch.array.length; ++r) {
      values.push_back(value_at<std::int64_t>(batch.column(0), 1, static_cast<std::size_t>(r)));
    }
  }
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
  return {values, lengths};
}

TEST(KivolArrow, StreamBatchesInOrder) {
  std::string text = "!kivol 1\n!fields n(int); s\n";
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 103; ++i) {
    text += std::to_string(i) + "; r" + std::to_string(i) + "\n";
    expected.push_back(i);
  }
  for (unsigned threads : {1u, 3u, 8u}) {
    ArrowExportOptions options;
    options.batch_rows = 10;
    options.threads = threads;
    const KivolArrowReader reader = reader_of(text, options);
    EXPECT_EQ(reader.batch_count(), 11u);
    // Two streams of one reader each start at the first batch.
    for (int pass = 0; pass < 2; ++pass) {
      auto [values, lengths] = drain(reader);
      EXPECT_EQ(values, expected) << threads;
      ASSERT_EQ(lengths.size(), 11u);
      EXPECT_EQ(lengths.back(), 3);
    }
  }
  // No records: a schema and no batch.
  auto [values, lengths] = drain(reader_of("!kivol 1\n!fields n(int)\n"));
  EXPECT_TRUE(lengths.empty());
}

TEST(KivolArrow, StreamOutlivesReaderAndCountsDiagnostics) {
  ArrowExportOptions options;
  options.batch_rows = 2;
  ArrowArrayStream stream{};
  std::vector<std::size_t> counts;
  {
    const KivolArrowReader reader =
        reader_of("!kivol 1\n!fields n(int)\n1\nx\ny\n4\n5; 6\n!fields n\n  orphan\n", options);
    counts = reader.batch_diagnostic_counts();
    reader.export_stream(&stream);
  }
  // x and y fail their casts (batch 0 and 1), "5; 6" has an extra value;
  // the orphan line after the last record counts in no batch.
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 1, 1}));
  Batch batch;
  ASSERT_EQ(stream.get_next(&stream, &batch.array), 0);
  EXPECT_EQ(batch.array.length, 2);
  stream.release(&stream);
}

TEST(KivolArrow, CollectRestOfAStream) {
  const std::string text = "!kivol 1\n!fields n(int)\n1\n2\nx\n!fields m\n4\n";
  auto stream = KivolStream::open(text, false);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->next().value().has_value());  // record 0 is taken
  auto rest = collect_rest(*stream);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->records.size(), 3u);
  EXPECT_EQ(rest->record_lines, (std::vector<std::size_t>{4, 5, 7}));
  EXPECT_EQ(rest->record_field_lists, (std::vector<std::size_t>{0, 0, 1}));
  EXPECT_EQ(rest->field_lists.size(), 2u);
  ASSERT_EQ(rest->diagnostics.size(), 1u);
  EXPECT_EQ(rest->diagnostics[0].record_index, 1u);  // `x`, counted in the rest
  EXPECT_EQ(rest->diagnostics[0].kind, DiagnosticKind::CastFailed);
}

// Every row of every batch of a reader as text, one line per row, with the
// schema's formats first; and the diagnostics after them.
std::string dump(const KivolArrowReader& reader) {
  std::string out;
  ArrowSchema schema{};
  reader.export_schema(&schema);
  for (std::int64_t c = 0; c < schema.n_children; ++c) {
    out += std::string(schema.children[c]->name) + ':' + schema.children[c]->format + ' ';
  }
  out += '\n';
  for (std::size_t b = 0; b < reader.batch_count(); ++b) {
    Batch batch;
    reader.export_batch(b, &batch.array);
    for (std::int64_t r = 0; r < batch.array.length; ++r) {
      const auto row = static_cast<std::size_t>(r);
      for (std::int64_t c = 0; c < batch.array.n_children; ++c) {
        const ArrowArray& a = batch.column(static_cast<int>(c));
        const std::string_view format = schema.children[c]->format;
        if (!valid(a, row)) {
          out += "null";
        } else if (format == "l") {
          out += std::to_string(value_at<std::int64_t>(a, 1, row));
        } else if (format == "g") {
          out += std::to_string(value_at<double>(a, 1, row));
        } else if (format == "b") {
          out += ((static_cast<const std::uint8_t*>(a.buffers[1])[row / 8] >> (row % 8)) & 1) ? "T" : "F";
        } else if (format == "u") {
          out += '"' + text_at<std::int32_t>(a, row) + '"';
        } else {
          out += '"' + text_at<std::int64_t>(a, row) + '"';
        }
        out += '|';
      }
      out += '\n';
    }
  }
  for (const Diagnostic& d : reader.diagnostics()) {
    out += std::to_string(d.record_index) + ' ' + std::to_string(d.line) + ' ' + d.message + '\n';
  }
  schema.release(&schema);
  return out;
}

// A text read straight into cells, on one thread and on ranges cut at every
// size, exports what its parsed document exports.
void expect_same_as_document(const std::string& text, bool validate, const std::string& what) {
  const auto doc = parse_lines_with(text, validate);
  ArrowExportOptions options;
  options.batch_rows = 3;
  const std::string want = doc ? dump(KivolArrowReader(*doc, options)) : doc.error().display();
  for (std::size_t range_bytes : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{40}}) {
    options.threads = range_bytes == 0 ? 1 : 3;
    options.range_bytes = range_bytes;
    auto direct = KivolArrowReader::from_text(text, validate, options);
    const std::string got = direct ? dump(*direct) : direct.error().display();
    EXPECT_EQ(got, want) << what << " validate=" << validate << " range_bytes=" << range_bytes;
  }
}

TEST(KivolArrow, StraightReadEqualsTheDocument) {
  const std::string cases[] = {
      "!kivol 1\n!fields a(int); b; c(float); d(bool); e(string)\n1; x; 2; true; 007\n"
      "y; 'q; r'; 2.5; no; \"\"\n;\n3\n4; 5; 6; false; z; extra\n",
      "!kivol 1\n!fields a; b[block]; c\n1; 2\n  b\n    k v\n3; 4\n  zz 1\n!fields c; x(flaot)\nq; 1\n",
      "!kivol 1\n!fields a[required, min:2]; b[enum:x|y]\n1; z\n3; x\n; y\n",
      "!kivol 1\n  orphan\n!fields a\n1\n###\n!fields b\n2\n###\n3\n!fields a\n  late orphan\n",
      "!kivol 1\n!fields a\nnull; 'x'\n'it''s'\n-0\n9223372036854775808\n1e400\n",
      "!kivol 1\n!fields a; b(string); c\n'42'; \"true\"; ' 7 '\n1; 2; 3\n",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (bool validate : {false, true})
      expect_same_as_document(cases[i], validate, "case " + std::to_string(i));
  }
  const std::filesystem::path dir =
      std::filesystem::path(KIVO_TEST_DATA) / ".." / ".." / ".." / "fuzz" / "corpus" / "kivol";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_same_as_document(text, false, entry.path().filename().string());
    if (HasFailure()) return;
    ++files;
  }
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace kivo
