// Internal interfaces of the active engine: the marker dispatcher, the typing
// helpers markers share, and loading of the KIVO files a document names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <utility>

#include "kivo/engine/confine.hpp"
#include "kivo/model/document.hpp"
#include "kivo/model/resolve_error.hpp"
#include "kivo/engine/engine.hpp"
#include "calc_parts.hpp"
#include "kivo/model/validate.hpp"
#include "kivo/model/value.hpp"

namespace kivo::engine {

inline constexpr std::uint32_t DEFAULT_INCLUDE_LIMIT = 16;

// The value a key gets when its marker would pass the budget.
inline Value limit_error() { return Value(render_error(ErrorKind::Limit, BUDGET_EXCEEDED)); }
inline ResolveError over_budget() { return ResolveError{ErrorKind::Limit, std::string(BUDGET_EXCEEDED)}; }
inline constexpr std::string_view DEFAULT_BASE_DIR = ".";

inline std::uint32_t include_limit(const Options& o) {
  return o.max_include_depth.value_or(DEFAULT_INCLUDE_LIMIT);
}
inline bool below_include_limit(const Options& o) { return o.include_depth < include_limit(o); }
// The budget of the resolution in progress (resolve always sets one).
inline ResolutionBudget* budget_of(const Options& o) noexcept {
  return o.resolution ? &o.resolution->budget : nullptr;
}
// Charges a value the resolution is about to add; true when there is no budget.
inline bool charge_value(const Options& o, const Value& v) {
  ResolutionBudget* b = budget_of(o);
  return b == nullptr || b->charge(v);
}
inline bool charge_bytes(const Options& o, std::size_t n) {
  ResolutionBudget* b = budget_of(o);
  return b == nullptr || b->charge_bytes(n);
}
inline std::string_view base_dir(const Options& o) {
  return o.base_path ? std::string_view(*o.base_path) : DEFAULT_BASE_DIR;
}

// The files the driver loaded before the walk for top-level include and
// import keys: key -> the path it named and the loaded value.
struct PreloadedFile {
  std::string path;
  const Value* value;
};
using PreloadMap = std::unordered_map<std::string, PreloadedFile>;

// What the markers of one resolution share: compiled patterns, and the calc
// names of the root and of the object whose keys are being processed.
struct MarkerScope {
  PatternCache& patterns;
  const CalcNames* root_names = nullptr;
  const CalcNames* object_names = nullptr;
  // Set for the top-level object only.
  const PreloadMap* preloaded = nullptr;
};

// The files one top-level resolution reads, shared with every document it
// includes: the directories they are opened beneath, and each file's content,
// read once per resolution and parsed at most once per form, however many
// keys, includes and packages name it. Every first read and every parse is
// charged its bytes; each further use is charged LOAD_COST and the value it
// adds. A file that included itself twice was read and parsed at every level
// (a 1 MB file: minutes), and 50 keys watching one 10 MB file parsed it 50
// times.
class FileStore {
 public:
  struct Entry {
    std::expected<std::string, FileError> text;  // valid UTF-8, or why not
    std::optional<ParseResult> parsed;           // parse_with(text, true, true)
    std::optional<std::optional<Value>> json;    // the JSON document; inner nullopt: not JSON
  };
  // A file as it is read: the entry, and where it was found.
  struct Loaded {
    Entry* entry;
    std::filesystem::path path;
  };

  // Adds a directory the caller named as a root files may be opened beneath.
  void add_root(const std::filesystem::path& dir) { roots_.add(dir); }
  const ConfinedRoots& roots() const noexcept { return roots_; }

  // Opens `path` (as jail_path or confine_package_path gave it) beneath the
  // roots and returns its entry, reading the file when this resolution has
  // not read it yet. The error is of kind Limit over the budget, else of kind
  // Include, whose message a marker reports after its own prefix.
  std::expected<Entry*, ResolveError> load(const std::filesystem::path& path, std::string_view requested,
                                           const Options& options);
  // The entry's parsed document, parsing on first use; null over the budget.
  static const ParseResult* parsed(Entry& e, const Options& options);
  // The entry read as JSON, on first use; null over the budget, an empty
  // optional when the text is not JSON.
  static const std::optional<Value>* json(Entry& e, const Options& options);

 private:
  ConfinedRoots roots_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> files_;  // by device and inode
};

// The store of the resolution in progress; `local` serves a call made
// outside any resolution, rooted at its base directory.
FileStore& file_store(const Options& options, std::unique_ptr<FileStore>& local);

// The lock files one resolution uses, read once each: lookups go through an
// index of first entries instead of reading and scanning the file per key,
// and new entries are written back in one atomic replacement per file when
// the resolution ends. Per key, reading and rewriting the whole file made a
// document of many "once" keys quadratic in time and in bytes written.
class LockBook {
 public:
  // Lock files are opened beneath the roots of `files` when given.
  explicit LockBook(const FileStore* files = nullptr);
  ~LockBook();
  LockBook(const LockBook&) = delete;
  LockBook& operator=(const LockBook&) = delete;

  std::optional<std::string> lookup(const std::filesystem::path& lock, std::string_view key);
  // Whether the lock file is over the size limit of lock files (64 MiB):
  // such a file is neither read nor rewritten.
  bool too_large(const std::filesystem::path& lock);
  void record(const std::filesystem::path& lock, std::string_view key, std::string_view value);
  // Writes every lock file that gained entries; failures are ignored.
  void flush();

 private:
  struct File;
  File& file(const std::filesystem::path& lock);
  FileHandle open_dir(const std::filesystem::path& lock) const;
  const FileStore* store_;
  std::unordered_map<std::string, std::unique_ptr<File>> files_;
};

// One key's marker processing: the object holding the key (written), the
// key's metadata, and the document root, which is the very tree being
// rewritten, so lookups see every change made so far.
struct MarkerCall {
  Object& object;
  const std::string& key;
  const Meta& meta;
  const Value& root;
  const Options& options;
  std::string_view parent_path;
  const MetaMap& metadata;
  const MarkerScope& scope;

  // Index of the first marker spelled exactly `name`, or -1.
  std::ptrdiff_t position(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept { return position(name) >= 0; }
  // The n-th marker after `name` (n = 1 for argument 1), or null.
  const std::string* arg(std::string_view name, std::size_t n) const noexcept;
  // Every marker after `name` joined with ":"; nullopt when `name` has none.
  std::optional<std::string> rest(std::string_view name) const;

  Value* current() const noexcept { return object.find(key); }
  void store(Value v) const { object.insert(key, std::move(v)); }
  // The key itself at the top level, else "parent.path.key".
  std::string full_name() const;
  bool string_hint() const noexcept { return meta.type_hint && *meta.type_hint == "string"; }
  // A text a marker produced: kept as written under the "string" hint,
  // otherwise typed by cast_primitive.
  Value typed(std::string_view text) const;
};

void apply_markers(Object& object, const std::string& key, const Meta& meta, const Value& root,
                   const Options& options, std::string_view parent_path, const MetaMap& metadata,
                   const MarkerScope& scope);

// An unsigned decimal argument: an optional leading '+', then digits only,
// at least one. Past 2^64 - 1 the value saturates and `overflow` is set, so
// a digit string of any length reads in one pass.
struct UnsignedText {
  std::uint64_t value = 0;
  bool overflow = false;
};
std::optional<UnsignedText> read_unsigned(std::string_view text) noexcept;

// A marker name the engine handles itself (reserved or not).
bool is_builtin_marker(std::string_view name) noexcept;

// The engine's typing of texts that markers produce.
Value cast_primitive(std::string_view text);
// The type hint of a key with markers, applied to what its markers made: a
// String becomes an Int ("int": an optional sign and digits, within int64),
// a Float ("float": the decimal reading of the parse-time hint) or a Bool
// ("bool": exactly "true" or "false") when it reads as one; an Int, Float
// or Bool becomes its text under "string". Anything else stays as it is for
// the type check to judge: secrets, error texts, and an Int under "float",
// which that check accepts.
void apply_type_hint(Value& value, std::string_view hint);
// Int when integral and below 2^63 in magnitude, else Float.
Value numeric_result(double r);
// The number of an Int or Float value.
std::optional<double> numeric_value(const Value* v) noexcept;

// Loads a KIVO file named by a document: confinement to the base directory,
// the size check, a UTF-8 read, the parse, and resolution of an active
// document with its own directory as base and one more include level. The
// error is of kind Limit over the budget, else of kind Include, whose message
// markers report after their own prefix.
std::expected<Value, ResolveError> load_kivo_file(const Options& options, std::string_view path_text);

// A copy of a parsed KIVO file's root, resolved when the document is active
// with the file's directory (`path` is the file) as base and one more include
// level.
Value resolve_nested(const ParseResult& parsed, const std::filesystem::path& path, const Options& options);

// Whether a placeholder name may contain this code point: Unicode letters
// and numbers.
bool is_unicode_alnum(char32_t cp) noexcept;

// Markers of one family each, run by apply_markers. A true result ends the
// processing of the key.
bool step_include(const MarkerCall& c);
void step_env(const MarkerCall& c);
// True when the arithmetic tail of "calc" was evaluated: the calc step then
// has nothing left to do, also when the tail stored an error text.
bool step_ref(const MarkerCall& c);
bool step_calc(const MarkerCall& c);
void step_alias(const MarkerCall& c);
void step_secret(const MarkerCall& c);
void step_default(const MarkerCall& c);
void step_fallback(const MarkerCall& c);
bool step_watch(const MarkerCall& c);
// Rate limits, random choice and one-time values.
bool step_spam(const MarkerCall& c);
bool step_random(const MarkerCall& c);
void step_once(const MarkerCall& c);
// List and text transforms.
void step_unique(const MarkerCall& c);
void step_split(const MarkerCall& c);
void step_join(const MarkerCall& c);
void step_replace(const MarkerCall& c);
void step_sort(const MarkerCall& c);
// Localisation, lookup and prompts.
void step_i18n(const MarkerCall& c);
void step_geo(const MarkerCall& c);
void step_map(const MarkerCall& c);
void step_prompt(const MarkerCall& c);
// Numbers, formatting and versions.
void step_clamp(const MarkerCall& c);
void step_round(const MarkerCall& c);
void step_format(const MarkerCall& c);
void step_sum(const MarkerCall& c);
void step_version(const MarkerCall& c);

}  // namespace kivo::engine
