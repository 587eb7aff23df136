// The JSON projections of a KIVOL file from its stream, which writes each
// record as the document projection writes it.
#include "kivo/api/kivol_file_json.hpp"

namespace kivo {

std::expected<KivolFileJson, KivolStreamError> KivolFileJson::open(const std::string& path, bool validate,
                                                                   Shape shape) {
  auto stream = KivolFileStream::open(path, validate);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return KivolFileJson(std::move(*stream), shape);
}

std::expected<bool, KivolStreamError> KivolFileJson::fill(std::string& out, std::size_t min_bytes) {
  if (done_) return false;
  if (shape_ == Shape::Array && !started_) out += '[';
  started_ = true;
  auto written = stream_.write_json(out, min_bytes, shape_ == Shape::Lines);
  if (!written) return std::unexpected(std::move(written.error()));
  records_ += *written;
  if (*written == 0) {
    if (shape_ == Shape::Array) out += ']';
    done_ = true;
  }
  return true;
}

}  // namespace kivo
