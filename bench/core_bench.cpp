// Times the core operations on one file, without Python in the way:
//   core_bench FILE [repeats]
// Prints the best time of each operation and its throughput.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kivo/api/documents.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/cast.hpp"
#include "kivo/text/format.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/serialize.hpp"
#include "kivo/text/tool.hpp"

namespace {

// Accepts the tree and keeps nothing: the parser's own cost.
class NullSink final : public kivo::TreeSink {
 public:
  // Every handle this sink returns is the sink itself, so the parser can step into nested objects
  // and arrays while no node is ever built.
  Handle root() override { return this; }
  void put_scalar(Handle, std::string_view, const kivo::ScalarView&) override {}
  Handle put_object(Handle, std::string_view, std::size_t) override { return this; }
  void put_array(Handle, std::string_view) override {}
  void put_block(Handle, std::string_view, std::string) override {}
  Handle list_array(Handle, std::string_view) override { return this; }
  std::size_t array_size(Handle) override { return 0; }
  void append_scalar(Handle, const kivo::ScalarView&) override {}
  Handle append_object(Handle, std::size_t) override { return this; }
  Handle item_object(Handle, std::string_view, std::size_t) override { return this; }
};

// Runs fn `repeats` times and keeps the fastest wall time in milliseconds, since the minimum is
// the run least disturbed by other load; with repeats of 0 or less it returns 1e300.
double best_ms(int repeats, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [repeats]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // Defaults to 20 runs; a non-numeric argument makes atoi return 0, so every reported time is
  // 1e300.
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
  // Decimal megabytes, so throughput is mb divided by seconds: a 5 MB file parsed in 25 ms reports
  // 200 MB/s.
  const double mb = static_cast<double>(text.size()) / 1e6;

  auto report = [&](const char* name, double ms) {
    std::printf("%-28s %9.3f ms %9.1f MB/s\n", name, ms, mb / (ms / 1e3));
  };
  // The ParseResult is a discarded temporary, so this time includes freeing the tree; the
  // null-sink run below measures parsing with no tree built.
  report("parse_with (incl. free)", best_ms(repeats, [&] { kivo::parse_with(text, true, true); }));
  report("parse_into (null sink)", best_ms(repeats, [&] {
           NullSink sink;
           kivo::parse_into(text, true, true, sink);
         }));
  // Parsed once and reused, so the writing and serializing timings below exclude parsing.
  kivo::ParseResult r = kivo::parse_with(text, true, true);
  {
    double best_parse = 1e300, best_free = 1e300;
    for (int i = 0; i < repeats; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      // Allocating on the heap lets the delete be timed on its own; the two minima may come from
      // different iterations, so their sum can be below the parse_with figure.
      auto* p = new kivo::ParseResult(kivo::parse_with(text, true, true));
      auto t1 = std::chrono::steady_clock::now();
      delete p;
      auto t2 = std::chrono::steady_clock::now();
      best_parse = std::min(best_parse, std::chrono::duration<double, std::milli>(t1 - t0).count());
      best_free = std::min(best_free, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    report("  of which parse", best_parse);
    report("  of which free", best_free);
  }
  report("write_json_depth", best_ms(repeats, [&] { kivo::to_canonical_json(r.root); }));
  // Starts from the text, so unlike write_json_depth this includes parsing.
  report("parse_to_canonical_json", best_ms(repeats, [&] { kivo::parse_to_canonical_json(text); }));
  report("serialize", best_ms(repeats, [&] { kivo::serialize(r.root, 0); }));
  report("format_document", best_ms(repeats, [&] { kivo::format_document(text); }));
  return 0;
}
