// What the resolution reports when asked (Options::findings): the code, key
// path and part of the key line of each finding, their messages, silence on
// valid documents and on the documents a document includes, and resolution
// results that do not depend on whether findings are asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "kivo/engine/engine.hpp"
#include "kivo/text/parser.hpp"
#include "common/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// The environment is given explicitly: PORT has a value and EMPTY is set but empty, which the
// missing-env cases tell apart by message. The base path names a directory that is not expected to
// exist, so every include resolves to "file not found" unless a test sets its own base.
Options test_options() {
  Options o;
  o.env.emplace();
  (*o.env)["PORT"] = "9000";
  (*o.env)["EMPTY"] = "";
  o.base_path = "/nonexistent-kivo-findings-base";
  return o;
}

// Pairs a parse result with the findings collected while resolving it, so a test can check both
// the values and the reports of one run.
struct Resolved {
  ParseResult result;
  Findings findings;
};

// Options is taken by value, so pointing o.findings at out.findings here leaves the caller's
// Options untouched; resolve then fills that list while it rewrites out.result in place.
Resolved resolve_checked(std::string_view text, Options o = test_options()) {
  Resolved out{parse_with(text, true, true), {}};
  o.findings = &out.findings;
  resolve(out.result, o);
  return out;
}

using Key = std::tuple<std::string, std::string, LinePart, std::uint32_t>;

// Sorting makes the comparison independent of the order in which the resolution reports.
// Duplicates are kept: "s {nope} and {nope} and {other}" must produce two identical keys, one per
// unresolved "{nope}".
std::vector<Key> keys_of(const Findings& findings) {
  std::vector<Key> out;
  for (const Finding& f : findings) out.emplace_back(f.code, f.path, f.part, f.part_index);
  std::sort(out.begin(), out.end());
  return out;
}

// Printed only when an expectation fails, to show every finding with its message.
std::string listing(const Findings& findings) {
  std::string out;
  for (const Finding& f : findings) out += f.code + " " + f.path + ": " + f.message + "\n";
  return out;
}

// The severity each finding is expected to carry: only unknown-marker and include-not-found count
// as errors, and every other code is a warning.
Severity severity_of(std::string_view code) {
  return code == "unknown-marker" || code == "include-not-found" ? Severity::Error : Severity::Warning;
}

// Expected keys may be written in any order; the loop sorts them before comparing with keys_of.
struct Case {
  const char* text;  // after "!active\n"
  std::vector<Key> expected;
};

// part_index counts the pieces after the key name from 0. In "x:round:2:clmap", round is 0, 2 is 1
// and clmap is 2. In "x:a::b", the empty piece takes index 1, so the unknown names a and b are
// reported at 0 and 2.
TEST(ResolutionFindings, CodePathAndPart) {
  const Case cases[] = {
      // marker names, and the pieces after a marker that are its arguments
      {"port:evn:default:8080 PORT", {{"unknown-marker", "port", LinePart::Marker, 0}}},
      {"port:env:default:8080 NOPE", {}},
      {"price 21\ntotal:ref:calc:*2 price", {}},
      {"x:clamp:1:10 5", {}},
      {"x:replace:a:b abc", {}},
      {"x:default:a:b:c", {}},
      {"x:round:2:clmap 1.5", {{"unknown-marker", "x", LinePart::Marker, 2}}},
      {"x:a::b 1",
       {{"unknown-marker", "x", LinePart::Marker, 0}, {"unknown-marker", "x", LinePart::Marker, 2}}},
      {"x:format:%05d 3", {}},
      {"l:split:pipe a|b", {}},
      {"v:version:>=:1.2 1.3", {}},
      {"x:fallback:none.txt", {}},
      {"base\n  a 1\nextra\n  b 2\nx:inherit:base:extra", {}},
      {"l:sort:desc\n  - 2\n  - 1", {}},
      {"mode a\nm:map:mode\n  - a 1\n  - b 2", {}},
      {"server\n  port:evn PORT", {{"unknown-marker", "server.port", LinePart::Marker, 0}}},
      {"items\n  - name a\n    port:evn PORT", {{"unknown-marker", "items.port", LinePart::Marker, 0}}},
      // variables
      {"p:env NOPE", {{"missing-env", "p", LinePart::Value, 0}}},
      {"p:env EMPTY", {{"missing-env", "p", LinePart::Value, 0}}},
      {"p:env PORT", {}},
      // references
      {"r:ref no.such", {{"missing-ref", "r", LinePart::Value, 0}}},
      {"db\n  port 1\nr:ref db.port", {}},
      {"a:alias nowhere", {{"missing-ref", "a", LinePart::Value, 0}}},
      {"service\n  name x\nw:calc service.workers * 2", {{"missing-ref", "w", LinePart::Value, 0}}},
      {"app\n  w:calc cpus * 2", {{"missing-ref", "app.w", LinePart::Value, 0}}},
      {"cpus 4\napp\n  w:calc cpus * 2 + 1", {}},
      // a name that exists but is no number is the calculation's own error
      {"db\n  host h\nbad:calc db.host + 1", {}},
      // placeholders
      {"s text {nope}", {{"unresolved-placeholder", "s", LinePart::Value, 0}}},
      {"s {x:common}", {{"unresolved-placeholder", "s", LinePart::Value, 0}}},
      {"a\n  b\n    s {a.c}", {{"unresolved-placeholder", "a.b.s", LinePart::Value, 0}}},
      {"s {not a name} {}", {}},
      {"s {nope} and {nope} and {other}",
       {{"unresolved-placeholder", "s", LinePart::Value, 0},
        {"unresolved-placeholder", "s", LinePart::Value, 0}}},
      {"n 1\ns {n} and {a.b}\na\n  b 2", {}},
      // a text copied with its placeholder is reported where it is written
      {"a {nope}\nb:ref a\nc:alias a", {{"unresolved-placeholder", "a", LinePart::Value, 0}}},
      {"x:sort hello {nope}", {{"unresolved-placeholder", "x", LinePart::Value, 0}}},
      // the plural forms of i18n get their count from the marker, after the walk
      {"n 2\nv:i18n:n\n  en\n    one {count} item\n    other {count} items {nope}",
       {{"unresolved-placeholder", "v.en.other", LinePart::Value, 0}}},
      // include directives
      {"!include missing.kivo\n!include gone.kivo g\na 1",
       {{"include-not-found", "", LinePart::Include, 0}, {"include-not-found", "", LinePart::Include, 1}}},
      // declarations shared by name
      {"server\n  port(int) 80\ndb\n  port 5432",
       {{"shared-constraint", "server.port", LinePart::TypeHint, 0}}},
      {"server\n  port(int)[min:1] 80\ndb\n  port 5432",
       {{"shared-constraint", "server.port", LinePart::TypeHint, 0},
        {"shared-constraint", "server.port", LinePart::Constraints, 0}}},
      {"items\n  - name a\n    port(int) 1\n  - name b\n    port 2", {}},
      {"port(int) 1\nother 2", {}},
      // keys an heir copies carry their declarations with them
      {"base\n  port(int)[min:1] 1\nchild:inherit:base\n  name x\ngrand:inherit:child", {}},
      // and so do the keys of an heir that replace them
      {"base\n  port(int) 1\nchild:inherit:base\n  port 2", {}},
      {"base\n  port(int) 1\nchild:inherit:other\n  port 2\nother\n  a 1",
       {{"shared-constraint", "base.port", LinePart::TypeHint, 0}}},
      // keys that declare the same have nothing to learn from each other
      {"server\n  port(int) 80\ndb\n  port(int) 5432", {}},
      {"server\n  port[min:1] 80\ndb\n  port[min:1] 5432", {}},
      {"server\n  port(int) 80\ndb\n  port(string) x",
       {{"shared-constraint", "server.port", LinePart::TypeHint, 0},
        {"shared-constraint", "db.port", LinePart::TypeHint, 0}}},
      {"server\n  port[min:1] 80\ndb\n  port[max:10000] 5432",
       {{"shared-constraint", "server.port", LinePart::Constraints, 0},
        {"shared-constraint", "db.port", LinePart::Constraints, 0}}},
      {"server\n  port(int)[min:1] 80\ndb\n  port(int) 5432",
       {{"shared-constraint", "server.port", LinePart::Constraints, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case becomes an active document. Without the "!active" line nothing is reported at all,
    // as StaticDocumentReportsNothing checks.
    const Resolved r = resolve_checked(std::string("!active\n") + c.text + "\n");
    std::vector<Key> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys_of(r.findings), expected) << listing(r.findings);
    for (const Finding& f : r.findings) {
      EXPECT_EQ(f.severity, severity_of(f.code)) << f.code;
      EXPECT_EQ(f.line, 0u);
      EXPECT_FALSE(f.message.empty());
    }
  }
}

// count defaults to 1, and only the first finding's message is compared. When more than five other
// keys share a declaration, five are named and the rest are counted: seven others give "and 2
// more".
TEST(ResolutionFindings, Messages) {
  const struct {
    const char* text;
    const char* message;  // of the first finding
    std::size_t count = 1;
  } cases[] = {
      {"port:evn:default:8080 PORT", "unknown marker 'evn' (did you mean 'env'?)"},
      {"x:round:2:clmap 1.5", "unknown marker 'clmap' (did you mean 'clamp'?)"},
      {"x:zzzzzz 1", "unknown marker 'zzzzzz'"},
      {"p:env NOPE", "environment variable 'NOPE' is not set and there is no default: the value is null"},
      {"p:env EMPTY", "environment variable 'EMPTY' is empty and there is no default: the value is null"},
      {"r:ref no.such", "reference 'no.such' is found nowhere: the value is null"},
      {"a:alias nowhere", "alias target 'nowhere' is found nowhere: the value is null"},
      {"service\n  name x\nw:calc service.workers * 2",
       "name 'service.workers' in the calculation is no key of the document"},
      {"s text {nope}", "placeholder '{nope}' is left as written: no key 'nope'"},
      {"s {x:common}", "placeholder '{x:common}' is left as written: no included file is called 'common'"},
      {"s {x:include}",
       "placeholder '{x:include}' is left as written: the alias 'include' names the one included file, and "
       "there are 0"},
      {"!include missing.kivo\na 1",
       "included file 'missing.kivo' cannot be loaded: file not found: missing.kivo"},
      {"server\n  port(int) 80\ndb\n  port 5432",
       "type hint 'int' on 'server.port' also applies to 'db.port' (declarations apply to every key of that "
       "name)"},
      {"port[required] 1\na\n  port 2\nb\n  port 3\nc\n  port 4\nd\n  port 5\ne\n  port 6\n"
       "f\n  port 7\ng\n  port 8",
       "constraints on 'port' also apply to 'a.port', 'b.port', 'c.port', 'd.port', 'e.port' and 2 more "
       "(declarations apply to every key of that name)"},
      {"port[required] 1\na\n  port[required] 2\nb\n  port 3\nc\n  port[required] 4\nd\n  port 5",
       "constraints on 'a.port' also apply to 'b.port' and 'd.port' (declarations apply to every key of that "
       "name)",
       3},
      {"port[required] 1\na\n  port 2\nb\n  port 3",
       "constraints on 'port' also apply to 'a.port' and 'b.port' (declarations apply to every key of that "
       "name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Resolved r = resolve_checked(std::string("!active\n") + c.text + "\n");
    // An assertion here ends the case before findings[0] is read, so an empty list never gets
    // indexed.
    ASSERT_EQ(r.findings.size(), c.count) << listing(r.findings);
    EXPECT_EQ(r.findings[0].message, c.message);
  }
}

// The second name on the include line is the alias that "{log_level:common}" uses to read a key
// from that file.
TEST(ResolutionFindings, IncludedFileFoundInTheDocument) {
  TempDir dir{"kivo-findings"};
  dir.write("common.kivo", "log_level debug\n");
  Options o = test_options();
  o.base_path = dir.path().string();
  const Resolved r = resolve_checked("!active\n!include common.kivo common\nlevel {log_level:common}\n", o);
  EXPECT_TRUE(r.findings.empty()) << listing(r.findings);
  EXPECT_EQ(*r.result.root.as_object().find("level"), Value("debug"));
  // With the file missing, one mistake yields two findings: the include itself, and the
  // placeholder that relied on its alias.
  const Resolved missing =
      resolve_checked("!active\n!include nope.kivo common\nlevel {log_level:common}\n", o);
  // Sorted order puts "include-not-found" before "unresolved-placeholder", matching the sorted
  // output of keys_of.
  EXPECT_EQ(keys_of(missing.findings),
            (std::vector<Key>{{"include-not-found", "", LinePart::Include, 0},
                              {"unresolved-placeholder", "level", LinePart::Value, 0}}))
      << listing(missing.findings);
}

// Markers of loaded modules are known names; the pieces after one are its
// arguments, and a misspelt one is compared with them.
TEST(ResolutionFindings, PackageMarkers) {
  // The manifest's "type markers" line and the copied module as src/main.wasm make a package whose
  // module supplies markers. The u line below shows that "upper" is known and turns "v" into "V".
  TempDir dir{"kivo-findings"};
  dir.write("kivo_packages/@t/p/kivo-pkg.kivo", "type markers\n");
  fs::create_directories(dir.path() / "kivo_packages/@t/p/src");
  // KIVO_TEST_DATA is the directory of test data files, given to the test at build time.
  fs::copy_file(fs::path(KIVO_TEST_DATA) / "wasm" / "marker_probe.wasm",
                dir.path() / "kivo_packages/@t/p/src/main.wasm");
  Options o = test_options();
  o.base_path = dir.path().string();
  // "whatever" follows a known marker, so it is taken as an argument and not reported. "uper" is
  // unknown and is compared with the module's marker names for the suggestion.
  const Resolved r = resolve_checked("!active\n!use @t/p\nu:upper:whatever v\nk:uper v\n", o);
  ASSERT_EQ(keys_of(r.findings), (std::vector<Key>{{"unknown-marker", "k", LinePart::Marker, 0}}))
      << listing(r.findings);
  EXPECT_EQ(r.findings[0].message, "unknown marker 'uper' (did you mean 'upper'?)");
  EXPECT_EQ(*r.result.root.as_object().find("u"), Value("V"));
}

// Files, imports and packages a document names are resolved as documents of
// their own, whose mistakes are theirs: only the top-level document reports.
// A declaration of the top-level document that reaches into them is its own.
TEST(ResolutionFindings, NestedDocumentsReportNothing) {
  TempDir dir{"kivo-findings"};
  // One of each kind of mistake: a missing include, a misspelt marker, an unset variable, an
  // unresolved placeholder, a missing reference, a missing calculation name and a shared
  // declaration.
  const char* faulty =
      "!active\n!include gone.kivo g\nq:evn 1\nr:env NOPE\ns {zzz}\nt:ref none\nw:calc nothing * 2\n"
      "server\n  port(int) 1\ndb\n  port 2\n";
  dir.write("inc.kivo", faulty);
  dir.write("kivo_packages/@t/bad/src/main.kivo", faulty);
  Options o = test_options();
  o.base_path = dir.path().string();
  // The same faulty text is reached five ways: as an aliased include, as a package main, through
  // include and import markers, and through a placeholder into the include.
  const Resolved r = resolve_checked(
      "!active\n!include inc.kivo inc\n!use @t/bad\nx:include inc.kivo\ny:import inc.kivo\nz {q:inc}\n", o);
  EXPECT_TRUE(r.findings.empty()) << listing(r.findings);
  const Object& root = r.result.root.as_object();
  ASSERT_NE(root.find("bad"), nullptr);
  // The nested placeholder stays as written in the result, even though no finding reports it.
  EXPECT_EQ(*root.find("bad")->as_object().find("s"), Value("{zzz}"));
  // A value read through a placeholder is text, so the included number 1 arrives as "1".
  EXPECT_EQ(*root.find("z"), Value("1"));

  // Here the top-level "port(int)" reaches keys inside the included file, so the top-level
  // document reports it. The included file's own server/db clash stays silent.
  const Resolved shared = resolve_checked("!active\nport(int) 1\nsub:include inc.kivo\n", o);
  ASSERT_EQ(keys_of(shared.findings),
            (std::vector<Key>{{"shared-constraint", "port", LinePart::TypeHint, 0}}))
      << listing(shared.findings);
  EXPECT_NE(shared.findings[0].message.find("'sub.server.port' and 'sub.db.port'"), std::string::npos)
      << shared.findings[0].message;
}

// Valid active documents, with markers and their arguments of every kind:
// nothing to report.
TEST(ResolutionFindings, ValidDocumentsReportNothing) {
  // Each body ends with its own newline, so the loop only prepends "!active\n".
  const char* documents[] = {
      "price 21\nqty 3\ndb\n  port 8000\n  host h\ntotal:ref:calc:*2 price\ncopy:ref db\n"
      "sum:calc price * qty + db.port\n",
      "port(int)[min:1, max:65535, required]:env:default:8080 PORT\nhost:env:default:localhost HOST\n",
      "name app\ntitle {name} server\nurl http://{host.name}:{host.port}\nhost\n  name h\n  port 1\n",
      "base\n  a 1\n  b 2\nchild:inherit:base\n  b 3\n",
      "tags:unique:sort:desc\n  - b\n  - a\n  - b\nline:join:pipe\n  - x\n  - y\nparts:split:dash a-b-c\n",
      "x:clamp:1:10 15\ny:round:2 3.14159\nz:format:%05d 42\nw:replace:a:b banana\nv:version:>=:1.2 1.10\n",
      "mode b\nm:map:mode\n  - a 1\n  - b 2\nn:sum\n  - 1\n  - 2\n",
      "greeting:i18n\n  en hello\n  fr bonjour\nsecret_key:secret hunter2\nother:alias greeting\n",
      "a(int) 1\nb(string) x\nc(bool) true\nlist\n  - name a\n    port(int) 1\n  - name b\n    port 2\n",
      "n:default:5\nm:default:'5'\nflag(bool):default:true\n",
      "json {} and {not a name}\n",
  };
  for (const char* body : documents) {
    SCOPED_TRACE(body);
    const Resolved r = resolve_checked(std::string("!active\n") + body);
    EXPECT_TRUE(r.findings.empty()) << listing(r.findings);
  }
}

// Asking for findings changes no value.
TEST(ResolutionFindings, ResultsDoNotDependOnFindings) {
  // A document with many mistakes, resolved once without and once with findings, to compare the
  // results.
  const std::string text =
      "!active\n!include missing.kivo m\nport(int):evn:default:8080 PORT\np:env NOPE\nr:ref no.such\n"
      "w:calc cpus * 2\ns {nope} {x:m}\nserver\n  port(int)[min:1] 80\ndb\n  port 5432\n"
      "items\n  - name a\n    v:env NOPE\n";
  ParseResult plain = parse_with(text, true, true);
  resolve(plain, test_options());
  const Resolved checked = resolve_checked(text);
  // Both the resolved tree and the metadata must be identical, so collecting findings has no
  // effect on what resolve produces.
  EXPECT_EQ(checked.result.root, plain.root);
  EXPECT_EQ(checked.result.metadata, plain.metadata);
  // A lower bound only: this checks that findings were in fact collected, not their exact number.
  EXPECT_GE(checked.findings.size(), 7u) << listing(checked.findings);
}

TEST(ResolutionFindings, StaticDocumentReportsNothing) {
  // Without "!active" the document is static, and the misspelt marker and the placeholder that
  // other tests report here go unreported.
  const Resolved r = resolve_checked("port:evn PORT\ns {nope}\n");
  EXPECT_TRUE(r.findings.empty()) << listing(r.findings);
}

}  // namespace
}  // namespace kivo
