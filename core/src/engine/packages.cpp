// Packages: directories below the packages root holding either a KIVO text
// document or a WebAssembly marker module. Package names and manifest paths
// come from documents, so both stay inside the packages root, and the root
// itself must lie inside the directory the caller named: a kivo_packages link
// leading elsewhere would move every package out of it. Manifests, text mains
// and modules are opened beneath that directory like any file a document
// names.
#include "packages.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine_impl.hpp"
#include "kivo/engine/confine.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/support/space.hpp"
#include "kivo/engine/wasm_marker.hpp"

namespace kivo::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view DEFAULT_PACKAGES_DIR = "./kivo_packages";
constexpr std::string_view MANIFEST_FILE = "kivo-pkg.kivo";

struct Manifest {
  bool markers = false;
  std::optional<std::string> text_main;  // first "main"/"entry" line naming a text main
  std::optional<std::string> module;     // first "wasm" line or "main" line naming a module
  std::optional<std::string> permissions;
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The path after a keyword line such as "main src/x.kivo", when it is one.
std::optional<std::string_view> keyword_path(std::string_view line, std::string_view keyword) {
  if (line.size() <= keyword.size() || line.substr(0, keyword.size()) != keyword ||
      line[keyword.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view path = trim(line.substr(keyword.size() + 1));
  if (path.empty()) return std::nullopt;
  return path;
}

Manifest read_manifest(std::string_view text) {
  Manifest m;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line == "type markers") m.markers = true;
    if (auto p = keyword_path(line, "main")) {
      if (ends_with(*p, ".wasm")) {
        m.markers = true;
        if (!m.module) m.module = std::string(*p);
      } else if (!m.text_main) {
        m.text_main = std::string(*p);
      }
    }
    if (auto p = keyword_path(line, "wasm"); p && !m.module) m.module = std::string(*p);
    if (auto p = keyword_path(line, "entry"); p && !m.text_main) m.text_main = std::string(*p);
    if (line.starts_with("permissions ") && !m.permissions) m.permissions = std::string(line.substr(12));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return m;
}

WasmPermissions read_permissions(const std::optional<std::string>& list) {
  WasmPermissions p;
  if (!list) return p;
  std::string_view rest = *list;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view word = trim(rest.substr(0, comma));
    if (word == "fs_read") p.fs_read = true;
    if (word == "network") p.network = true;
    if (word == "env_read") p.env_read = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return p;
}

void set_value(PackageLoad& out, const std::string& alias, Value v) {
  for (auto& [a, value] : out.values) {
    if (a == alias) {
      value = std::move(v);
      return;
    }
  }
  out.values.emplace_back(alias, std::move(v));
}

// What an alias gets for a marker module that failed to load or register.
Value wasm_error(std::string_view message) { return Value(render_error(ErrorKind::Wasm, message)); }

std::optional<Value> load_text_package(const fs::path& root, const UseDirective& use,
                                       const std::optional<std::string>& main, const Options& options,
                                       FileStore& files) {
  // The main path is confined as written below the package directory, so a
  // manifest cannot name a file outside the packages root either.
  std::string relative = use.package;
  relative.push_back('/');
  relative += main ? *main : std::string("src/main.kivo");
  auto path = confine_package_path(root, relative);
  if (!path) return std::nullopt;
  // Only a regular file of at most 10 MiB, opened beneath the base, is read.
  auto entry = files.load(*path, relative, options);
  if (!entry) {
    return entry.error().kind == ErrorKind::Limit ? std::optional<Value>(limit_error()) : std::nullopt;
  }
  if (!(*entry)->text) return std::nullopt;
  const ParseResult* parsed = FileStore::parsed(**entry, options);
  if (parsed == nullptr) return limit_error();
  Value loaded = resolve_nested(*parsed, *path, options);
  if (!charge_value(options, loaded)) return limit_error();
  return loaded;
}

void load_marker_package(const fs::path& root, const UseDirective& use, const Manifest& manifest,
                         WasmMarkerRuntime& runtime, PackageLoad& out, const Options& options,
                         const FileStore& files) {
  std::string relative = use.package;
  relative.push_back('/');
  relative += manifest.module ? *manifest.module : std::string("src/main.wasm");
  auto path = confine_package_path(root, relative);
  if (!path) return;
  // Opened without blocking and beneath the base; only a regular file counts.
  auto fd = files.roots().open(*path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // An oversized module is refused by its size, without reading it.
  if (static_cast<std::uint64_t>(st.st_size) > WASM_MAX_MODULE_BYTES) {
    set_value(out, use.alias, wasm_error(wasm_module_too_large(static_cast<std::uint64_t>(st.st_size))));
    return;
  }
  // Decoding, validating and asking a module for its markers costs in
  // proportion to its size.
  if (!charge_bytes(options, static_cast<std::size_t>(st.st_size))) {
    set_value(out, use.alias, limit_error());
    return;
  }
  auto bytes = read_descriptor(fd->get(), WASM_MAX_MODULE_BYTES);
  if (!bytes) return;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  const std::span<const std::uint8_t> span(data, bytes->size());
  // Discovery draws from the resolution's fuel, once per distinct module.
  ResolutionBudget* budget = budget_of(options);
  std::uint64_t* fuel = budget != nullptr ? &budget->fuel_left() : nullptr;
  auto module =
      options.resolution
          ? options.resolution->wasm_modules().load(span, read_permissions(manifest.permissions), fuel)
          : WasmMarkerModule::from_bytes(span, read_permissions(manifest.permissions), fuel);
  if (!module) {
    set_value(out, use.alias, wasm_error(module.error()));
    return;
  }
  if (auto registered = runtime.register_module(use.package, std::move(*module)); !registered) {
    set_value(out, use.alias, wasm_error(registered.error()));
  }
}

}  // namespace

PackageLoad load_packages(const std::vector<UseDirective>& uses, const Options& options) {
  PackageLoad out;
  if (uses.empty()) return out;
  auto runtime = std::make_shared<WasmMarkerRuntime>();
  std::unique_ptr<FileStore> local;
  FileStore& files = file_store(options, local);
  const fs::path dir_text(options.packages_dir ? std::string_view(*options.packages_dir)
                                               : DEFAULT_PACKAGES_DIR);
  // An absolute packages directory comes from the caller, never from a
  // document (documents cannot set it): it is a root of its own.
  if (dir_text.is_absolute()) files.add_root(dir_text);
  const fs::path root = fs::path(base_dir(options)) / dir_text;
  std::string below;
  if (files.roots().holder(root, below) == nullptr) return out;
  for (const UseDirective& use : uses) {
    if (!charge_bytes(options, ResolutionBudget::LOAD_COST)) {
      set_value(out, use.alias, limit_error());
      continue;
    }
    auto dir = confine_package_path(root, use.package);
    if (!dir) continue;
    Manifest manifest;
    auto text = files.load(*dir / MANIFEST_FILE, MANIFEST_FILE, options);
    if (text && (*text)->text) manifest = read_manifest(*(*text)->text);
    if (manifest.markers) {
      load_marker_package(root, use, manifest, *runtime, out, options, files);
      continue;
    }
    if (!below_include_limit(options)) continue;
    if (auto v = load_text_package(root, use, manifest.text_main, options, files)) {
      set_value(out, use.alias, std::move(*v));
    }
  }
  // A document that loads marker modules of its own sees only those; one
  // that loads none keeps the includer's.
  if (runtime->has_markers()) {
    out.options = options;
    out.options->wasm_runtime = std::move(runtime);
  }
  return out;
}

}  // namespace kivo::engine
