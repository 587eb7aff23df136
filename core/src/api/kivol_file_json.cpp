// The JSON projections of a KIVOL file from its stream: each record's values
// go through the canonical JSON writer as the document projection writes
// them.
#include "kivo/api/kivol_file_json.hpp"

#include "kivo/json/writer.hpp"

namespace kivo {

std::expected<KivolFileJson, KivolStreamError> KivolFileJson::open(const std::string& path, bool validate,
                                                                   Shape shape) {
  auto stream = KivolFileStream::open(path, validate);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return KivolFileJson(std::move(*stream), shape);
}

std::expected<bool, KivolStreamError> KivolFileJson::fill(std::string& out, std::size_t min_bytes) {
  if (done_) return false;
  const std::size_t start = out.size();
  if (shape_ == Shape::Array && !started_) out += '[';
  started_ = true;
  // At least one record per call, so a caller always makes progress.
  do {
    auto next = stream_.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) {
      if (shape_ == Shape::Array) out += ']';
      done_ = true;
      return true;
    }
    if (shape_ == Shape::Array && records_ != 0) out += ',';
    write_json_depth(out, (*next)->values, 0);
    if (shape_ == Shape::Lines) out += '\n';
    ++records_;
  } while (out.size() - start < min_bytes);
  return true;
}

}  // namespace kivo
