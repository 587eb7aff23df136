// The active engine on arbitrary text. The text is read as an active
// document ("!active" is put in front unless it names its mode itself) and
// resolved with a fixed environment map, never the process environment, and
// a base path in a private temporary directory made once per process:
//
//   base/a.kivo, static.kivo, markers.kivo, self.kivo (includes itself),
//   b.json, plain.txt, link.kivo (a link to a.kivo),
//   dir/c.kivo, dir/sub/d.kivo, dir/sub/e.txt,
//   kivo_packages/@fz/text (a text package), @fz/plain (no manifest),
//   kivo_packages/@fz/echo (a marker module, when the test module is found),
//   escape, escape.kivo: links to a directory and a file outside the base.
//
// Checks, beyond "no crash": nothing from outside the base path reaches the
// resolved tree; a static document is left as it was; the resolved tree
// of UTF-8 text compiles to a binary image that reads back to the same
// content. The "once" marker keeps its lock file in the directory of the
// document that uses it; every lock file is removed after each input so the
// directory does not grow.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fuzz_common.hpp"
#include "kivo/api/documents.hpp"
#include "kivo/kivob/image.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/json/writer.hpp"

#ifndef KIVO_SOURCE_DIR
#define KIVO_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using fuzz::check;

// Text that exists only outside the base path.
constexpr std::string_view kOutside = "OUTSIDE_7f3a9c";

struct Fixture {
  fs::path root;  // the temporary directory; base and outside lie in it
  fs::path base;
  std::vector<fs::path> dirs;  // every directory below base
  std::set<fs::path> entries;  // everything the fixture made
  kivo::Options options;       // without region and language
  kivo::Options localized;     // with both

  void put(const fs::path& relative, std::string_view content) {
    const fs::path p = base / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Removes what resolving left behind: lock files (and their temporary
  // siblings, by the sweep that runs every few hundred inputs).
  void clean(bool sweep) {
    for (const auto& d : dirs) ::unlink((d / ".kivo.lock").c_str());
    if (!sweep) return;
    for (const auto& d : dirs) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec)) {
        if (!entries.contains(e.path())) fs::remove_all(e.path(), ec);
      }
    }
  }
};

Fixture* g_fixture = nullptr;

Fixture* make_fixture() {
  auto* f = new Fixture;
  char templ[] = "/tmp/kivo-fuzz-resolve-XXXXXX";
  if (::mkdtemp(templ) == nullptr) __builtin_trap();
  f->root = templ;
  f->base = f->root / "base";
  fs::create_directories(f->base);
  fs::create_directories(f->root / "outside");
  std::ofstream(f->root / "outside" / "secret.kivo") << "leak " << kOutside << "\n";
  std::ofstream(f->root / "outside" / "secret.json") << "{\"leak\":\"" << kOutside << "\"}";

  f->put("a.kivo",
         "!active\nname alpha\nport:default:8080\nhost:env HOST\nnested\n  k 1\n  deep\n    v 2.5\n"
         "list\n  - 1\n  - two\n");
  f->put("static.kivo", "a 1\nb two\nc\n  d 3\n");
  f->put("markers.kivo",
         "!active\nbase 10\nrate 0.5\nsum:sum\n  - 1\n  - 2\ns:split a,b,c\nj:join\n  - x\n  - y\n"
         "r:ref base\nc:calc base * rate\nsec:secret pw\nu:unique\n  - 1\n  - 1\nv:version 1.2.3 >= 1.0\n"
         "t Hello {name}\nname kivo\n");
  f->put("self.kivo", "!active\nme:include self.kivo\n");
  f->put("b.json", "{\"x\":{\"y\":[1,2,3],\"z\":2.5},\"s\":\"str\",\"n\":null,\"t\":true}");
  f->put("plain.txt", "hello world\n");
  f->put("dir/c.kivo", "!active\n!include sub/d.kivo\nc:calc 1 + 2\n");
  f->put("dir/sub/d.kivo", "!active\nd:watch e.txt\nback:include ../c.kivo\n");
  f->put("dir/sub/e.txt", "e text\n");
  f->put("kivo_packages/@fz/text/kivo-pkg.kivo", "main src/main.kivo\n");
  f->put("kivo_packages/@fz/text/src/main.kivo", "!active\ngreeting hello\nn:calc 2 * 21\n");
  f->put("kivo_packages/@fz/plain/src/main.kivo", "value 1\n");
  // A marker module that answers {"value": <its input>} for "sort",
  // "replace" and "sum" (it also claims reserved names, which are never
  // offered to it).
  {
    std::ifstream in(KIVO_SOURCE_DIR "/core/tests/data/wasm/marker_claims.wasm", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) {
      f->put("kivo_packages/@fz/echo/kivo-pkg.kivo", "type markers\nwasm echo.wasm\npermissions fs_read\n");
      f->put("kivo_packages/@fz/echo/echo.wasm", bytes);
    }
  }
  std::error_code ec;
  fs::create_symlink("a.kivo", f->base / "link.kivo", ec);
  fs::create_directory_symlink("../outside", f->base / "escape", ec);
  fs::create_symlink("../outside/secret.kivo", f->base / "escape.kivo", ec);

  f->dirs.push_back(f->base);
  for (const auto& e : fs::recursive_directory_iterator(f->base)) {
    f->entries.insert(e.path());
    if (e.is_directory() && !e.is_symlink()) f->dirs.push_back(e.path());
  }

  f->options.env = std::unordered_map<std::string, std::string>{
      {"HOST", "example.test"}, {"PORT", "8080"}, {"NAME", "kivo"}, {"EMPTY", ""},
      {"LIST", "a,b,c"},        {"NUM", "3.5"},   {"FLAG", "true"}, {"QUOTED", "'x y'"}};
  f->options.base_path = f->base.string();
  f->localized = f->options;
  f->localized.region = "eu";
  f->localized.lang = "fr";
  g_fixture = f;
  // Only the directory this process made.
  std::atexit([] {
    std::error_code e;
    fs::remove_all(g_fixture->root, e);
  });
  return f;
}

bool mentions_outside(const kivo::Value& v) {
  if (v.is_string() || v.is_secret()) return v.as_string().find(kOutside) != std::string::npos;
  if (const auto* a = v.if_array()) {
    for (const auto& x : *a) {
      if (mentions_outside(x)) return true;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& [k, x] : *o) {
      if (k.find(kOutside) != std::string::npos || mentions_outside(x)) return true;
    }
  }
  return false;
}

// Whether the text turns the active switch itself.
bool names_mode(std::string_view text) {
  return text.find("!active") != std::string_view::npos || text.find("#!mode:") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = make_fixture();
  static std::uint64_t runs = 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text;
  if (!names_mode(input)) text = "!active\n";
  text += input;

  kivo::ParseResult doc = kivo::parse_with(text, true, true);
  const bool active = doc.mode == kivo::Mode::Active;
  const std::string before = active ? std::string() : fuzz::dump(doc.root);
  const kivo::Options& options = size % 2 ? fixture->localized : fixture->options;
  kivo::resolve(doc, options);
  fixture->clean(++runs % 256 == 0);

  if (!active) check(fuzz::dump(doc.root) == before);
  if (input.find(kOutside) == std::string_view::npos) check(!mentions_outside(doc.root));
  const std::string json = kivo::to_canonical_json(doc.root);
  (void)fuzz::check_text_round_trip(doc.root);
  // For reading a reproducer: KIVO_FUZZ_PRINT=1 fuzz_resolve <file>.
  static const bool print = std::getenv("KIVO_FUZZ_PRINT") != nullptr;
  if (print) std::fprintf(stderr, "%s\n", json.c_str());

  // The resolved tree as a binary image: everything reads back. The reader
  // takes only UTF-8 strings, and text reaches the engine from Python
  // strings; resolving UTF-8 text must keep it UTF-8.
  if (!kivo::is_valid_utf8(input)) return 0;
  const std::string image = kivo::compile(doc, true);
  const auto decoded = kivo::decode_image(image);
  check(decoded.has_value());
  check(fuzz::dump(decoded->root) == fuzz::dump(doc.root));
  check(decoded->metadata.empty() && decoded->includes.empty());
  check(decoded->flags & kivo::kivob_flag::RESOLVED);
  check(static_cast<bool>(decoded->flags & kivo::kivob_flag::ACTIVE) == active);
  return 0;
}
