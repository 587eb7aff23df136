// Markers that read files a document names (include, import, watch,
// fallback), and the loader of KIVO files they share with the driver. Every
// path is confined to the base directory and size-checked before the read.
#include <filesystem>

#include <sys/stat.h>

#include "engine_impl.hpp"
#include "kivo/confine.hpp"
#include "kivo/engine.hpp"
#include "kivo/file_io.hpp"
#include "kivo/json.hpp"
#include "kivo/parser.hpp"
#include "kivo/space.hpp"

namespace kivo::engine {
namespace {

std::string depth_error(std::string_view prefix, const Options& o) {
  return std::string(prefix) + "max include depth (" + std::to_string(include_limit(o)) + ") exceeded";
}

// The confined path of a document-named file, checked for size.
std::expected<std::filesystem::path, std::string> confined_file(const Options& options,
                                                               std::string_view requested) {
  auto path = jail_path(base_dir(options), requested);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto size = check_file_size(*path); !size) return std::unexpected(std::move(size.error()));
  return std::move(*path);
}

std::expected<std::string, std::string> read_confined(const std::filesystem::path& path,
                                                      std::string_view requested) {
  // The size was checked, but the file may grow before the read.
  auto text = read_text_file(path.string(), MAX_CONFINED_FILE_BYTES);
  if (!text) return std::unexpected(fmt_io_err(text.error(), requested));
  return std::move(*text);
}

}  // namespace

Value parse_nested(std::string_view text, const std::filesystem::path& path, const Options& options) {
  ParseResult doc = parse_with(text, true, true);
  if (doc.mode == Mode::Active) {
    Options nested = options;
    nested.include_depth += 1;
    if (path.has_parent_path()) nested.base_path = lossy_path_text(path.parent_path());
    resolve(doc, nested);
  }
  return std::move(doc.root);
}

namespace {

std::string_view extension_of(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::size_t slash = s.rfind('/');
  std::size_t dot = s.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot <= slash + 1) ||
      (slash == std::string::npos && dot == 0)) {
    return {};
  }
  std::string_view ext = std::string_view(s).substr(dot + 1);
  return is_valid_utf8(ext) ? ext : std::string_view();
}

std::optional<Value> extract_from_file_content(std::string_view text, std::string_view ext,
                                               std::string_view key_path) {
  Value doc;
  if (ext == "json") {
    auto json = read_json(text);
    if (!json) return std::nullopt;
    doc = std::move(*json);
  } else {
    doc = std::move(parse_with(text, true, true).root);
  }
  const Value* found = walk_path(doc, key_path);
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace

std::expected<Value, std::string> load_kivo_file(const Options& options, std::string_view path_text) {
  if (!charge_bytes(options, ResolutionBudget::LOAD_COST)) return std::unexpected(std::string(LIMIT_ERR));
  auto file = read_confined_text(base_dir(options), path_text);
  if (!file) return std::unexpected(std::move(file.error()));
  Value loaded = parse_nested(file->text, file->path, options);
  if (!charge_value(options, loaded)) return std::unexpected(std::string(LIMIT_ERR));
  return loaded;
}

bool step_include(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return true;
  if (!below_include_limit(c.options)) {
    c.store(Value(depth_error("INCLUDE_ERR: ", c.options)));
    return true;
  }
  const std::string requested = cur->as_string();
  if (c.scope.preloaded != nullptr) {
    auto pre = c.scope.preloaded->find(c.key);
    if (pre != c.scope.preloaded->end() && pre->second.path == requested) {
      c.store(charge_value(c.options, *pre->second.value) ? *pre->second.value : Value(LIMIT_ERR));
      return true;
    }
  }
  auto loaded = load_kivo_file(c.options, requested);
  if (loaded) {
    c.store(std::move(*loaded));
  } else {
    c.store(loaded.error() == LIMIT_ERR ? Value(LIMIT_ERR) : Value("INCLUDE_ERR: " + loaded.error()));
  }
  return true;
}

bool step_watch(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return false;
  if (!below_include_limit(c.options)) {
    c.store(Value(depth_error("WATCH_ERR: ", c.options)));
    return true;
  }
  const std::string requested = cur->as_string();
  if (!charge_bytes(c.options, ResolutionBudget::LOAD_COST)) {
    c.store(Value(LIMIT_ERR));
    return true;
  }
  auto path = confined_file(c.options, requested);
  if (!path) {
    c.store(Value("WATCH_ERR: " + path.error()));
    return true;
  }
  auto text = read_confined(*path, requested);
  if (!text) {
    c.store(Value("WATCH_ERR: " + text.error()));
    return false;
  }
  const std::string* key_path = c.arg("watch", 1);
  Value watched = key_path == nullptr
                      ? Value(detail::trim(*text))
                      : extract_from_file_content(*text, extension_of(*path), *key_path).value_or(Value(nullptr));
  if (!charge_value(c.options, watched)) {
    c.store(Value(LIMIT_ERR));
    return true;
  }
  c.store(std::move(watched));
  return false;
}

void step_fallback(const MarkerCall& c) {
  const Value* cur = c.current();
  bool applies = cur == nullptr || cur->is_null() || (cur->is_object() && cur->as_object().empty());
  if (!applies && cur->is_string()) {
    const std::string& text = cur->as_string();
    if (text.empty()) {
      applies = true;
    } else {
      auto path = jail_path(base_dir(c.options), text);
      struct stat st;
      applies = !path || ::stat(path->c_str(), &st) != 0;
    }
  }
  if (!applies) return;
  const std::string* fallback = c.arg("fallback", 1);
  if (fallback != nullptr && !fallback->empty()) c.store(Value(*fallback));
}

}  // namespace kivo::engine
