// The built-in markers: one row per name, read by the dispatcher (which
// step runs a name, and whether a module may claim it) and by the driver
// (which markers make a key's value, so that a "secret" beside them masks
// the value made rather than the literal written).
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

struct BuiltinMarker {
  std::string_view name;
  MarkerStep step;
  // Never offered to marker modules. The others are built in too, but a
  // module may claim them, and then both run.
  bool reserved;
  // Makes the key's value from something else (a variable, a file, other keys).
  bool produces;
};

inline constexpr BuiltinMarker BUILTIN_MARKERS[] = {
    {"alias", Alias, true, true},       {"audio", NoStep, true, false},    {"calc", Calc, true, true},
    {"clamp", Clamp, true, false},      {"default", Default, true, true},  {"env", Env, true, true},
    {"fallback", Fallback, true, true}, {"format", Format, true, true},    {"geo", Geo, true, false},
    {"i18n", I18n, true, true},         {"import", Import, true, true},    {"include", Include, true, true},
    {"inherit", NoStep, false, false},  {"join", Join, true, true},        {"map", Map, true, true},
    {"once", Once, true, true},         {"prompt", Prompt, true, false},   {"random", Random, true, false},
    {"ref", Ref, true, true},           {"replace", Replace, false, true}, {"round", Round, true, false},
    {"secret", Secret, true, false},    {"sort", Sort, false, false},      {"spam", Spam, true, false},
    {"split", Split, true, true},       {"sum", Sum, false, false},        {"template", NoStep, true, false},
    {"unique", Unique, true, false},    {"version", Version, true, false}, {"vision", NoStep, true, false},
    {"watch", Watch, true, true},
};

// The row of a built-in marker, or null.
constexpr const BuiltinMarker* find_builtin_marker(std::string_view name) noexcept {
  for (const BuiltinMarker& m : BUILTIN_MARKERS) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace kivo::engine
