// Markers that read files a document names (include, import, watch,
// fallback), and the loader of KIVO files they share with the driver. Every
// path is confined to the base directory and size-checked before the read.
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine_impl.hpp"
#include "kivo/engine/confine.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/support/space.hpp"

namespace kivo::engine {
namespace {

Value depth_error(ErrorKind kind, const Options& o) {
  return Value(render_error(kind, "max include depth (" + std::to_string(include_limit(o)) + ") exceeded"));
}

// A refusal of a file a marker of `kind` named: over the budget, the budget's
// error; else the refusal's message under the marker's own prefix.
Value refusal(ErrorKind kind, const ResolveError& error) {
  return Value(error.kind == ErrorKind::Limit ? error.render() : render_error(kind, error.message));
}

// A document-named file: confined to the base directory, opened beneath it
// and read once per resolution. The error is of kind Limit over the budget,
// else of kind Include.
struct NamedFile {
  std::filesystem::path path;
  FileStore::Entry* entry;
};

std::expected<NamedFile, ResolveError> named_file(const Options& options, std::string_view requested,
                                                  std::unique_ptr<FileStore>& local) {
  auto path = jail_path(base_dir(options), requested);
  if (!path) return std::unexpected(ResolveError{ErrorKind::Include, std::move(path.error())});
  auto entry = file_store(options, local).load(*path, requested, options);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!(*entry)->text) {
    return std::unexpected(ResolveError{ErrorKind::Include, fmt_io_err((*entry)->text.error(), requested)});
  }
  return NamedFile{std::move(*path), *entry};
}

}  // namespace

Value resolve_nested(const ParseResult& parsed, const std::filesystem::path& path, const Options& options) {
  if (parsed.mode != Mode::Active) return parsed.root;
  ParseResult doc = parsed;
  {
    Options nested = options;
    nested.include_depth += 1;
    // Findings concern the document the caller checks, not the files it names.
    nested.findings = nullptr;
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

// The value at `key_path` in a watched file: JSON for the extension "json",
// KIVO (parsed, not resolved) otherwise. Null over the budget.
const Value* extract_from_file_content(FileStore::Entry& file, std::string_view ext,
                                       std::string_view key_path, const Options& options, bool& over_budget) {
  const Value* doc = nullptr;
  if (ext == "json") {
    const std::optional<Value>* json = FileStore::json(file, options);
    if (json == nullptr) {
      over_budget = true;
      return nullptr;
    }
    if (!*json) return nullptr;
    doc = &**json;
  } else {
    const ParseResult* parsed = FileStore::parsed(file, options);
    if (parsed == nullptr) {
      over_budget = true;
      return nullptr;
    }
    doc = &parsed->root;
  }
  return walk_path(*doc, key_path);
}

}  // namespace

std::expected<Value, ResolveError> load_kivo_file(const Options& options, std::string_view path_text) {
  std::unique_ptr<FileStore> local;
  auto file = named_file(options, path_text, local);
  if (!file) return std::unexpected(std::move(file.error()));
  const ParseResult* parsed = FileStore::parsed(*file->entry, options);
  if (parsed == nullptr) return std::unexpected(over_budget());
  Value loaded = resolve_nested(*parsed, file->path, options);
  if (!charge_value(options, loaded)) return std::unexpected(over_budget());
  return loaded;
}

bool step_include(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return true;
  if (!below_include_limit(c.options)) {
    c.store(depth_error(ErrorKind::Include, c.options));
    return true;
  }
  const std::string requested = cur->as_string();
  if (c.scope.preloaded != nullptr) {
    auto pre = c.scope.preloaded->find(c.key);
    if (pre != c.scope.preloaded->end() && pre->second.path == requested) {
      c.store(charge_value(c.options, *pre->second.value) ? *pre->second.value : limit_error());
      return true;
    }
  }
  auto loaded = load_kivo_file(c.options, requested);
  if (loaded) {
    c.store(std::move(*loaded));
  } else {
    c.store(refusal(ErrorKind::Include, loaded.error()));
  }
  return true;
}

bool step_watch(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return false;
  if (!below_include_limit(c.options)) {
    c.store(depth_error(ErrorKind::Watch, c.options));
    return true;
  }
  const std::string requested = cur->as_string();
  std::unique_ptr<FileStore> local;
  auto path = jail_path(base_dir(c.options), requested);
  if (!path) {
    c.store(Value(render_error(ErrorKind::Watch, path.error())));
    return true;
  }
  auto entry = file_store(c.options, local).load(*path, requested, c.options);
  if (!entry) {
    // Refused before any read: confinement, size, budget; the key is done.
    c.store(refusal(ErrorKind::Watch, entry.error()));
    return true;
  }
  FileStore::Entry& file = **entry;
  if (!file.text) {
    c.store(Value(render_error(ErrorKind::Watch, fmt_io_err(file.text.error(), requested))));
    return false;
  }
  const std::string* key_path = c.arg("watch", 1);
  Value watched;
  if (key_path == nullptr) {
    watched = Value(trim(*file.text));
  } else {
    bool over_budget = false;
    const Value* found =
        extract_from_file_content(file, extension_of(*path), *key_path, c.options, over_budget);
    if (over_budget) {
      c.store(limit_error());
      return true;
    }
    watched = found != nullptr ? *found : Value(nullptr);
  }
  if (!charge_value(c.options, watched)) {
    c.store(limit_error());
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
      // Whether the file exists is asked beneath the base too, so that a
      // swapped link cannot tell anything about a file outside it.
      auto path = jail_path(base_dir(c.options), text);
      std::unique_ptr<FileStore> local;
      applies = !path || !file_store(c.options, local).roots().open(*path, O_PATH);
    }
  }
  if (!applies) return;
  const std::string* fallback = c.arg("fallback", 1);
  if (fallback != nullptr && !fallback->empty()) c.store(Value(*fallback));
}

}  // namespace kivo::engine
