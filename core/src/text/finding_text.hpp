// Internal to the text layer: the wording pieces its findings share, so the
// parser's and the constraint checker's messages read alike.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kivo/model/finding.hpp"
#include "kivo/support/space.hpp"

namespace kivo::text {

// Quoted texts are cut to this many bytes: a message names the thing, it
// does not repeat a key or argument of a megabyte.
inline constexpr std::size_t kQuoteBytes = 64;

// The text in single quotes, cut at a whole character with "..." past
// kQuoteBytes.
inline std::string quote(std::string_view text) {
  std::string out = "'";
  if (text.size() <= kQuoteBytes) {
    out.append(text);
  } else {
    out.append(text.substr(0, char_boundary(text, kQuoteBytes)));
    out.append("...");
  }
  out.push_back('\'');
  return out;
}

// " (did you mean 'x'?)" when a candidate is close to `word`, else "".
inline std::string did_you_mean(std::string_view word, std::span<const std::string_view> candidates) {
  const auto close = closest_spelling(word, candidates);
  return close ? " (did you mean '" + std::string(*close) + "'?)" : std::string();
}

}  // namespace kivo::text
