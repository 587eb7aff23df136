// The built-in markers: one row per name, read by the dispatcher (which
// step runs a name, and whether a module may claim it) and by the driver
// (which markers make a key's value, so that a "secret" beside them masks
// the value made rather than the literal written), and by the check of
// marker names (which pieces after a marker are its arguments, not names).
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::engine {

// The steps of the dispatcher, in the order they run for a key, whatever
// order its markers were written in.
enum MarkerStep : std::uint8_t {
  Spam,
  Include,
  Import,
  Env,
  Random,
  Ref,
  I18n,
  Calc,
  Alias,
  Secret,
  Unique,
  Geo,
  Split,
  Join,
  Default,
  Clamp,
  Round,
  Map,
  Format,
  Replace,
  Sort,
  Sum,
  Fallback,
  Once,
  Version,
  Watch,
  Prompt,
  StepCount,
  NoStep = StepCount,  // handled before the walk (inherit), or only reserved
};
static_assert(StepCount <= 32, "a key's steps are one 32-bit mask");

// How many of the pieces after a marker it reads as its own arguments rather
// than as marker names: "x:clamp:1:10" gives clamp its bounds, and
// "port:env:default:8080" makes everything after "default" the default text.
inline constexpr std::uint8_t ALL_FOLLOWING = 0xFF;

struct BuiltinMarker {
  std::string_view name;
  MarkerStep step;
  // Never offered to marker modules. The others are built in too, but a
  // module may claim them, and then both run.
  bool reserved;
  // Makes the key's value from something else (a variable, a file, other keys).
  bool produces;
  // The pieces after the marker that its step reads (MarkerCall::arg and
  // rest), or ALL_FOLLOWING.
  std::uint8_t arguments;
};

inline constexpr BuiltinMarker BUILTIN_MARKERS[] = {
    {"alias", Alias, true, true, 0},
    {"audio", NoStep, true, false, 0},
    {"calc", Calc, true, true, 1},  // the arithmetic tail after a ref: "ref:calc:*2"
    {"clamp", Clamp, true, false, 2},
    {"default", Default, true, true, ALL_FOLLOWING},
    {"env", Env, true, true, 0},
    {"fallback", Fallback, true, true, 1},
    {"format", Format, true, true, 1},
    {"geo", Geo, true, false, 0},
    {"i18n", I18n, true, true, 1},  // the name of the count for plural forms
    {"import", Import, true, true, 0},
    {"include", Include, true, true, 0},
    {"inherit", NoStep, false, false, ALL_FOLLOWING},
    {"join", Join, true, true, 1},
    {"map", Map, true, true, 1},
    {"once", Once, true, true, 1},
    {"prompt", Prompt, true, false, 1},
    {"random", Random, true, false, 0},
    {"ref", Ref, true, true, 0},
    {"replace", Replace, false, true, 2},
    {"round", Round, true, false, 1},
    {"secret", Secret, true, false, 0},
    {"sort", Sort, false, false, 1},  // "desc"; any other word sorts ascending
    {"spam", Spam, true, false, 2},
    {"split", Split, true, true, 1},
    {"sum", Sum, false, false, 0},
    {"template", NoStep, true, false, 0},
    {"unique", Unique, true, false, 0},
    {"version", Version, true, false, 2},
    {"vision", NoStep, true, false, 0},
    {"watch", Watch, true, true, 1},
};

// The row of a built-in marker, or null.
constexpr const BuiltinMarker* find_builtin_marker(std::string_view name) noexcept {
  for (const BuiltinMarker& m : BUILTIN_MARKERS) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace kivo::engine
