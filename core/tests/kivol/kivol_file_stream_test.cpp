// The KIVOL file stream: same records as the in-memory reader, input/output
// errors, and bounded memory over records larger than the record cap.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "kivo/support/file_io.hpp"
#include "kivo/kivol/kivol.hpp"
#include "common/time_budget.hpp"

namespace kivo {
namespace {

std::string temp_path(const std::string& name) { return testing::TempDir() + "kivol_fs_" + name; }

std::string write_temp(const std::string& name, std::string_view data) {
  const std::string path = temp_path(name);
  EXPECT_TRUE(write_file(path, data));
  return path;
}

// The error's text for a failed assertion.
std::string describe(const KivolStreamError& e) {
  return e.is_io() ? e.io()->message() : e.kivol()->display();
}

struct Streamed {
  std::vector<KivolRecord> records;
  std::optional<KivolStreamError> error;
};

Streamed stream_all(KivolFileStream& s) {
  Streamed out;
  for (;;) {
    auto r = s.next();
    if (!r) {
      out.error = r.error();
      auto after = s.next();
      EXPECT_TRUE(after && !*after);
      return out;
    }
    if (!*r) return out;
    out.records.push_back(std::move(**r));
  }
}

// Peak resident memory of the process in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(KivolFileStream, SameRecordsAsInMemory) {
  const std::string text =
      "\xEF\xBB\xBF# head\r\n\r\n###\r\nx\r\n###\r\n!kivol 1\r\n!fields id(int); name; tags[block]\r\n"
      "  orphan\r\n1; 'Ann'\r\n  tags\r\n    - a\r\n\r\n   \r\n    - b\r\n\r\n\r\n2; x; y\r\n"
      "  zz 1\n!fields a\n\xE2\x80\x83indented\nv\n#\n  tail";
  auto doc = parse_lines_with(text, true);
  ASSERT_TRUE(doc);
  auto s = KivolFileStream::open(write_temp("same.kivol", text), true);
  ASSERT_TRUE(s) << describe(s.error());
  const Streamed got = stream_all(*s);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.records.size(), doc->records.size());
  std::vector<Diagnostic> diags;
  for (std::size_t i = 0; i < got.records.size(); ++i) {
    EXPECT_EQ(got.records[i].values, doc->records[i]) << i;
    EXPECT_EQ(got.records[i].line, doc->record_lines[i]);
    EXPECT_EQ(got.records[i].field_list, doc->record_field_lists[i]);
    diags.insert(diags.end(), got.records[i].diagnostics.begin(), got.records[i].diagnostics.end());
  }
  diags.insert(diags.end(), s->trailing_diagnostics().begin(), s->trailing_diagnostics().end());
  EXPECT_EQ(diags, doc->diagnostics);
  EXPECT_EQ(s->field_lists(), doc->field_lists);
  EXPECT_EQ(doc->to_json(),
            R"([{"id":1,"name":"Ann","tags":["a","b"]},{"id":2,"name":"x","tags":null},{"a":"v"}])");
}

// The file stream keeps the diagnostics it yields as the in-memory one does.
TEST(KivolFileStream, KeepsTheDiagnosticsItYields) {
  const std::string text = "!kivol 1\n!fields a(int); b(flaot)\nx; 1\n  b 2\n2\n!fields c\n  late\n";
  auto doc = parse_lines_with(text, false);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->diagnostics.size(), 5u);
  auto s = KivolFileStream::open(write_temp("diags.kivol", text), false);
  ASSERT_TRUE(s) << describe(s.error());
  EXPECT_TRUE(s->diagnostics().empty());
  const Streamed got = stream_all(*s);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(s->diagnostics(), doc->diagnostics);
  EXPECT_EQ(s->diagnostic_count(), doc->diagnostics.size());
}

TEST(KivolFileStream, OpenAndReadErrors) {
  auto missing = KivolFileStream::open(temp_path("does_not_exist"), false);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is_io());
  EXPECT_EQ(missing.error().io()->code, ENOENT);
  EXPECT_TRUE(missing.error().at_open);

  // A directory opens, and fails on the first read: a read failure.
  auto dir = KivolFileStream::open(::testing::TempDir(), false);
  ASSERT_FALSE(dir);
  ASSERT_TRUE(dir.error().is_io());
  EXPECT_EQ(dir.error().io()->code, EISDIR);
  EXPECT_FALSE(dir.error().at_open);

  auto bom_only = KivolFileStream::open(write_temp("bom.kivol", "\xEF\xBB\xBF!kivol 1"), false);
  ASSERT_TRUE(bom_only);
  EXPECT_FALSE(stream_all(*bom_only).error);

  auto no_prologue = KivolFileStream::open(write_temp("none.kivol", "# a\n\n# b\n"), false);
  ASSERT_FALSE(no_prologue);
  ASSERT_NE(no_prologue.error().kivol(), nullptr);
  EXPECT_EQ(no_prologue.error().kivol()->kind, KivolErrorKind::MissingPrologue);
  EXPECT_EQ(no_prologue.error().kivol()->line, 3u);

  auto bad =
      KivolFileStream::open(write_temp("bad.kivol", "!kivol 1\n!fields a\n1\n2\nok \xC3\x28 no\n3\n"), false);
  ASSERT_TRUE(bad);
  const Streamed got = stream_all(*bad);
  EXPECT_EQ(got.records.size(), 1u);  // the record "2" is dropped with its block read
  ASSERT_TRUE(got.error && got.error->is_io());
  EXPECT_EQ(got.error->io()->code, 0);
  EXPECT_EQ(got.error->io()->description.rfind("line 5 is not valid UTF-8", 0), 0u)
      << got.error->io()->description;

  auto hard = KivolFileStream::open(write_temp("hard.kivol", "!kivol 1\n1\n"), false);
  ASSERT_TRUE(hard);
  const Streamed h = stream_all(*hard);
  ASSERT_TRUE(h.error && h.error->kivol());
  EXPECT_EQ(h.error->kivol()->kind, KivolErrorKind::NoFieldList);
  EXPECT_EQ(describe(*h.error), "KIVOL NoFieldList at line 2: record line with no `!fields` in effect");
}

// The whole-file load stops at its byte cap instead of following an endless
// device, and fails the way an oversized file does.
TEST(KivolFileStream, LoadStopsAtItsCap) {
  auto endless = load_file("/dev/zero", false, 1 << 20);
  ASSERT_FALSE(endless);
  ASSERT_TRUE(endless.error().is_io());
  EXPECT_EQ(endless.error().io()->code, EFBIG);
  EXPECT_FALSE(endless.error().at_open);

  const std::string text = "!kivol 1\n!fields a\n1\n";
  const std::string path = write_temp("capped.kivol", text);
  EXPECT_TRUE(load_file(path, false, text.size()));
  auto over = load_file(path, false, text.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().io()->code, EFBIG);
}

// Records far larger than the cap: the stream reports their true size and
// never holds more than a line and a record of capped size.
TEST(KivolFileStream, OversizedRecordsStayBounded) {
  constexpr std::size_t kBig = 20u << 20;  // 20 MiB
  const std::string path = temp_path("big.kivol");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string xs(1 << 20, 'x');
    std::string es;
    for (int i = 0; i < (1 << 19); ++i) es += "\xC3\xA9";
    std::fputs("!kivol 1\n!fields a; b[block]\n", f);
    for (int rec = 0; rec < 3; ++rec) {
      for (std::size_t i = 0; i < kBig; i += xs.size()) std::fwrite(xs.data(), 1, xs.size(), f);
      std::fputs("\n  b ", f);
      for (std::size_t i = 0; i < kBig; i += es.size()) std::fwrite(es.data(), 1, es.size(), f);
      std::fputs("\n2\n  b ", f);
      for (std::size_t i = 0; i < kBig; i += es.size()) std::fwrite(es.data(), 1, es.size(), f);
      std::fputs("\n", f);
    }
    std::fputs("3\n", f);
    ASSERT_EQ(std::fclose(f), 0);
  }
  const long before = peak_rss_kib();
  auto s = KivolFileStream::open(path, false);
  ASSERT_TRUE(s);
  std::size_t count = 0, max_capacity = 0;
  for (;;) {
    auto r = s->next();
    ASSERT_TRUE(r) << describe(r.error());
    if (!*r) break;
    max_capacity = std::max(max_capacity, s->buffer_capacity());
    const KivolRecord& rec = **r;
    const Object& o = rec.values.as_object();
    if (count == 6) {
      EXPECT_EQ(o.find("a")->as_int(), 3);
      EXPECT_TRUE(rec.diagnostics.empty());
    } else if (count % 2 == 0) {
      // A 20 MiB line plus a 20 MiB block: the line is cut to the cap and
      // the block dropped.
      ASSERT_EQ(rec.diagnostics.size(), 1u);
      EXPECT_EQ(rec.diagnostics[0].message,
                "record is " + std::to_string(2 * kBig + 4) + " bytes, truncated to the 16777216 byte limit");
      EXPECT_EQ(o.find("a")->as_string().size(), MAX_KIVOL_RECORD_BYTES);
      EXPECT_TRUE(o.find("b")->is_null());
    } else {
      // "2" and a 20 MiB block: the block is cut to what fits beside the
      // line, backing off to a character boundary.
      ASSERT_EQ(rec.diagnostics.size(), 1u);
      EXPECT_EQ(rec.diagnostics[0].message,
                "record is " + std::to_string(kBig + 5) + " bytes, truncated to the 16777216 byte limit");
      const std::string& b = o.find("b")->as_string();
      EXPECT_EQ(b.size(), MAX_KIVOL_RECORD_BYTES - 6);
      EXPECT_TRUE(is_valid_utf8(b));
    }
    ++count;
  }
  EXPECT_EQ(count, 7u);
  // Between records the buffers are back to their small size, apart from a
  // line read ahead (here the next 20 MiB line, stored up to the cap).
  EXPECT_LT(max_capacity, MAX_KIVOL_RECORD_BYTES + (64u << 10));
  const long grown_mib = (peak_rss_kib() - before) / 1024;
  std::remove(path.c_str());
  // The file holds 240 MiB; one capped line, one capped record and the
  // values built from it stay well below that. AddressSanitizer keeps freed
  // blocks in quarantine (256 MiB by default), so there the peak says nothing
  // and the capacity bound above has to do.
#ifndef KIVO_TEST_SANITIZED
  EXPECT_LT(grown_mib, 5 * 16) << "peak grew by " << grown_mib << " MiB";
#else
  (void)grown_mib;
#endif
}

}  // namespace
}  // namespace kivo
