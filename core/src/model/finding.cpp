#include "kivo/model/finding.hpp"

#include <algorithm>
#include <vector>

namespace kivo {

std::string_view severity_name(Severity severity) noexcept {
  return severity == Severity::Error ? "error" : "warning";
}

void sort_by_position(Findings& findings) {
  std::ranges::stable_sort(findings, [](const Finding& a, const Finding& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
}

const Finding* first_error(const Findings& findings) noexcept {
  for (const Finding& d : findings) {
    if (d.severity == Severity::Error) return &d;
  }
  return nullptr;
}

namespace {

// Edit distance (insertions, deletions, substitutions, and swaps of two
// neighbours, the commonest typing slip), or `cap` + 1 once it must exceed
// `cap`. Names are short; longer words are refused before this is called.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t cap) {
  const std::size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > cap) return cap + 1;
  std::vector<std::size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > cap) return cap + 1;
    prev2.swap(prev);
    prev.swap(cur);
  }
  return prev[m];
}

// Words longer than any name are not compared: the table is quadratic.
constexpr std::size_t kLongestWord = 64;

}  // namespace

std::optional<std::string_view> closest_spelling(std::string_view word,
                                                 std::span<const std::string_view> candidates) {
  if (word.empty() || word.size() > kLongestWord) return std::nullopt;
  const std::size_t cap = std::min<std::size_t>(2, (word.size() - 1) / 2);
  std::optional<std::string_view> best;
  std::size_t best_distance = cap + 1;
  for (std::string_view c : candidates) {
    if (c == word || c.size() > kLongestWord) continue;
    const std::size_t d = edit_distance(word, c, cap);
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

}  // namespace kivo
