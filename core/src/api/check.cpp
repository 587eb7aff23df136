#include "kivo/api/check.hpp"

namespace kivo {

Findings check_text(std::string_view, const CheckSettings&) { return {}; }

}  // namespace kivo
