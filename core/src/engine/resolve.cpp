// Resolution driver (being written).
#include "kivo/engine.hpp"

namespace kivo {

void resolve(ParseResult& result, const Options& options) {
  if (result.mode == Mode::Static) return;
}

}  // namespace kivo
