// The files of one resolution: opened beneath the caller's directories, read
// once, parsed once per form, and charged to the resolution's budget.
#include <sys/stat.h>

#include "engine_impl.hpp"
#include "kivo/engine/confine.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/text/parser.hpp"

namespace kivo::engine {

FileStore& file_store(const Options& options, std::unique_ptr<FileStore>& local) {
  if (options.resolution) return options.resolution->files();
  local = std::make_unique<FileStore>();
  local->add_root(std::string(base_dir(options)));
  return *local;
}

std::expected<FileStore::Entry*, ResolveError> FileStore::load(const std::filesystem::path& path,
                                                               std::string_view requested,
                                                               const Options& options) {
  if (!charge_bytes(options, ResolutionBudget::LOAD_COST)) return std::unexpected(over_budget());
  auto file = open_confined(roots_, path, requested);
  if (!file) return std::unexpected(ResolveError{ErrorKind::Include, std::move(file.error())});
  std::string id = std::to_string(file->st.st_dev);
  id.push_back(':');
  id += std::to_string(file->st.st_ino);
  auto [it, fresh] = files_.try_emplace(std::move(id));
  if (!fresh) return it->second.get();
  // The bytes about to be read: the size of the file opened, and below
  // whatever a file that grew while being read had in addition.
  if (!charge_bytes(options, static_cast<std::size_t>(file->st.st_size))) {
    files_.erase(it);
    return std::unexpected(over_budget());
  }
  auto entry = std::make_unique<Entry>();
  entry->text = read_descriptor(file->fd.get(), MAX_CONFINED_FILE_BYTES);
  const auto announced = static_cast<std::size_t>(file->st.st_size);
  if (entry->text && entry->text->size() > announced &&
      !charge_bytes(options, entry->text->size() - announced)) {
    files_.erase(it);
    return std::unexpected(over_budget());
  }
  if (entry->text && !is_valid_utf8(*entry->text)) {
    entry->text = std::unexpected(FileError{0, std::string(INVALID_UTF8_MESSAGE)});
  }
  it->second = std::move(entry);
  return it->second.get();
}

const ParseResult* FileStore::parsed(Entry& e, const Options& options) {
  if (!e.text) return nullptr;
  if (!e.parsed) {
    // Parsing costs in proportion to the text.
    if (!charge_bytes(options, e.text->size())) return nullptr;
    e.parsed = parse_with(*e.text, true, true);
  }
  return &*e.parsed;
}

const std::optional<Value>* FileStore::json(Entry& e, const Options& options) {
  if (!e.text) return nullptr;
  if (!e.json) {
    if (!charge_bytes(options, e.text->size())) return nullptr;
    auto doc = read_json(*e.text);
    if (doc) {
      e.json.emplace(std::move(*doc));
    } else {
      e.json.emplace(std::nullopt);
    }
  }
  return &*e.json;
}

}  // namespace kivo::engine
