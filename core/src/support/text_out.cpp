/*
 * Appends JSON text for a string or a float by giving a support::Out, sized from an estimate (the
 * text plus two quotes, or 32), to the matching writer.
 */
#include "kivo/support/text_out.hpp"

namespace kivo {

void append_json_string(std::string& out, std::string_view s) {
  support::Out w(out, s.size() + 2);
  w.finish(support::write_string(w, w.start(), s));
}

void append_json_float(std::string& out, double f) {
  support::Out w(out, 32);
  w.finish(support::write_float(w, w.start(), f));
}

}  // namespace kivo
