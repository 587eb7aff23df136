// Runs the WebAssembly core test suite against the interpreter. The suite's
// .wast scripts are vendored in core/tests/wasm/testsuite; each run converts
// them afresh with wast2json (Debian package wabt) into JSON command lists and
// binary modules under the build directory, so a clone anywhere runs the whole
// suite, and a missing script folder or converter fails the test. Commands that
// need the host module of the suite, other modules' exports or `register`
// are counted as skipped; text-format modules do not apply to a binary
// engine and are counted apart. Every other command must pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>

#include "kivo/json/reader.hpp"
#include "kivo/wasm/wasm.hpp"

namespace fs = std::filesystem;
using namespace kivo::wasm;

namespace {

// Given at instantiation and again before every action, so each call starts with the full budget
// and a runaway loop ends with a Limit error instead of hanging the test.
constexpr std::uint64_t kFuel = 2'000'000'000;

// Passed by reference into every ScriptRunner, so it sums results over all scripts.
struct Counts {
  int passed = 0, failed = 0, skipped_imports = 0, skipped_text = 0;
};

// Reads the whole file as bytes, or gives nullopt when it cannot be opened.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A missing or non-string field reads as the empty string, so comparisons with command names
// simply fail instead of needing null checks.
std::string str(const kivo::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// Any other type name gives nullopt, which parse_value passes on, and the caller reports the value
// as unreadable.
std::optional<ValType> parse_type(const std::string& t) {
  if (t == "i32") return ValType::I32;
  if (t == "i64") return ValType::I64;
  if (t == "f32") return ValType::F32;
  if (t == "f64") return ValType::F64;
  if (t == "funcref") return ValType::FuncRef;
  if (t == "externref") return ValType::ExternRef;
  return std::nullopt;
}

// An expected or argument value: its type, bits, and the NaN class if any.
struct Expect {
  Val val;
  // Picks the comparison in matches: exact bits, any non-null reference, or one of the two NaN
  // classes.
  enum { Exact, Canonical, Arithmetic, NonNullRef } kind = Exact;
};

// Values arrive as unsigned decimal bit patterns, so {"type":"f32","value":"1065353216"} gives
// bits 1065353216 with kind Exact. The NaN classes keep bits at zero, because only the kind is
// compared for them.
std::optional<Expect> parse_value(const kivo::Value& v) {
  const kivo::Object* o = v.if_object();
  if (!o) return std::nullopt;
  auto t = parse_type(str(o->find("type")));
  if (!t) return std::nullopt;
  const std::string s = str(o->find("value"));
  Expect e;
  e.val.type = *t;
  if (s == "nan:canonical") {
    e.kind = Expect::Canonical;
    return e;
  }
  if (s == "nan:arithmetic") {
    e.kind = Expect::Arithmetic;
    return e;
  }
  // References are stored one above their number, so bits 0 can only mean null: "null" gives 0,
  // and externref "3" gives 4.
  if (is_ref(*t)) {
    if (s == "null") return e;
    std::uint64_t n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    if (*t == ValType::FuncRef) e.kind = Expect::NonNullRef;
    e.val.bits = n + 1;
    return e;
  }
  std::uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // Text that is not a number makes the whole value unreadable.
  if (r.ec != std::errc()) return std::nullopt;
  e.val.bits = n;
  return e;
}

// The type must match first. A canonical NaN ignores only the sign: for f32, 0x7FC00000 and
// 0xFFC00000 pass and 0x7FC00001 does not. An arithmetic NaN needs the exponent and quiet bit set,
// with any payload, so 0x7FC00001 passes there.
bool matches(const Expect& e, const Val& got) {
  if (got.type != e.val.type) return false;
  const bool f32 = e.val.type == ValType::F32;
  switch (e.kind) {
    case Expect::Exact:
      return got.bits == e.val.bits;
    case Expect::NonNullRef:
      return got.bits != 0;
    case Expect::Canonical:
      return f32 ? (got.bits & 0x7FFFFFFFu) == 0x7FC00000u
                 : (got.bits & 0x7FFFFFFFFFFFFFFFull) == 0x7FF8000000000000ull;
    case Expect::Arithmetic:
      return f32 ? (got.bits & 0x7FC00000u) == 0x7FC00000u
                 : (got.bits & 0x7FF8000000000000ull) == 0x7FF8000000000000ull;
  }
  // Reached only if kind holds a value outside the enum.
  return false;
}

// Runs one script's command list in order. current_ and named_ carry modules from one command to
// the next, and failures gathers text of the form "dir:line: why".
class ScriptRunner {
 public:
  ScriptRunner(fs::path dir, Counts& c) : dir_(std::move(dir)), c_(c) {}

  // Entries that are not objects are passed over without being counted.
  void run(const kivo::Array& commands) {
    for (const kivo::Value& cmd : commands) {
      if (const kivo::Object* o = cmd.if_object()) command(*o);
    }
  }
  std::vector<std::string> failures;

 private:
  // One Slot is shared by current_ and every name that refers to it, so flags set through one name
  // show through all of them.
  struct Slot {
    std::shared_ptr<const CompiledModule> cm;
    std::shared_ptr<Instance> inst;  // null when the module needs imports
    bool registered = false;
    // A later module linked against this one may have changed its state
    // (tables, memory, globals); what it did cannot be reproduced here.
    bool tainted = false;
  };
  fs::path dir_;
  Counts& c_;
  std::shared_ptr<Slot> current_;
  std::map<std::string, std::shared_ptr<Slot>> named_;
  // Set at the start of each command and read by fail, so failure text names the script line.
  std::string line_;

  void pass() { ++c_.passed; }
  // A module with imports may link against any registered module, so every registered module is
  // marked, and later actions on them are skipped.
  void taint_registered() {
    for (auto& [name, s] : named_)
      if (s->registered) s->tainted = true;
  }
  void fail(const std::string& why) {
    ++c_.failed;
    failures.push_back(dir_.filename().string() + ":" + line_ + ": " + why);
  }

  std::expected<std::shared_ptr<const CompiledModule>, std::string> load(const std::string& file) {
    auto bytes = read_file(dir_ / file);
    if (!bytes) return std::unexpected("cannot read " + file);
    auto cm = compile(*bytes);
    if (!cm) return std::unexpected(std::move(cm.error().message));
    return *cm;
  }

  // Each branch ends in exactly one of pass, fail or a skip count, so every command is counted
  // once.
  void command(const kivo::Object& o) {
    const std::string type = str(o.find("type"));
    const kivo::Value* line = o.find("line");
    line_ = line && line->is_int() ? std::to_string(line->as_int()) : "?";
    const std::string file = str(o.find("filename"));
    const bool text = str(o.find("module_type")) == "text";

    if (type == "module") {
      // The new slot becomes current before compiling, so if compilation fails, later actions see
      // a slot without an instance and are skipped instead of running on the previous module.
      auto slot = std::make_shared<Slot>();
      current_ = slot;
      if (const kivo::Value* n = o.find("name"); n && n->is_string()) named_[n->as_string()] = slot;
      auto cm = load(file);
      if (!cm) return fail("module failed to compile: " + cm.error());
      slot->cm = *cm;
      // Modules with imports are still compiled, so compile errors count, but they are never
      // instantiated; their inst stays null.
      if (!module_of(**cm).imports.empty()) {
        taint_registered();
        ++c_.skipped_imports;
        return;
      }
      auto inst = Instance::create(*cm, kFuel);
      if (!inst) return fail("module failed to instantiate: " + inst.error().message);
      slot->inst = std::move(*inst);
      return pass();
    }
    // Only records the registration, for taint_registered; the command itself is counted as
    // skipped.
    if (type == "register") {
      std::shared_ptr<Slot> slot = current_;
      if (const kivo::Value* n = o.find("name"); n && n->is_string()) {
        auto it = named_.find(n->as_string());
        // An unknown module name registers nothing.
        slot = it == named_.end() ? nullptr : it->second;
      }
      if (slot) {
        slot->registered = true;
        named_["\x01registered " + str(o.find("as"))] = slot;
      }
      ++c_.skipped_imports;
      return;
    }
    if (type == "assert_unlinkable") {
      ++c_.skipped_imports;
      return;
    }
    // A binary module here must fail to load. Text-format modules are counted apart.
    if (type == "assert_invalid" || type == "assert_malformed") {
      if (text) {
        ++c_.skipped_text;
        return;
      }
      auto cm = load(file);
      if (cm) return fail(type + " module was accepted (" + str(o.find("text")) + ")");
      return pass();
    }
    // The module must compile and then fail to instantiate with a Trap, such as a trapping start
    // function; any other error kind fails the command.
    if (type == "assert_uninstantiable") {
      auto cm = load(file);
      if (!cm) return fail("module failed to compile: " + cm.error());
      if (!module_of(**cm).imports.empty()) {
        taint_registered();
        ++c_.skipped_imports;
        return;
      }
      auto inst = Instance::create(*cm, kFuel);
      if (inst) return fail("module instantiated but should trap");
      if (inst.error().kind != WasmError::Kind::Trap) return fail("not a trap: " + inst.error().message);
      return pass();
    }
    if (type == "action" || type == "assert_return" || type == "assert_trap" || type == "assert_exhaustion") {
      const kivo::Value* action = o.find("action");
      if (!action || !action->is_object()) return fail("no action");
      const kivo::Object& a = action->as_object();
      std::shared_ptr<Slot> slot = current_;
      // An action may name a module; an unknown name leaves slot null, so the action is skipped.
      if (const kivo::Value* m = a.find("module"); m && m->is_string()) {
        auto it = named_.find(m->as_string());
        slot = it == named_.end() ? nullptr : it->second;
      }
      // Skipped when there is no module, when the module needs imports, or when it is tainted.
      if (!slot || !slot->inst || slot->tainted) {
        ++c_.skipped_imports;
        return;
      }
      auto result = perform(*slot->inst, a);
      if (type == "action") {
        if (!result) return fail("action trapped: " + result.error().message);
        return pass();
      }
      if (type == "assert_trap" || type == "assert_exhaustion") {
        if (result) return fail("expected trap: " + str(o.find("text")));
        const std::string want = str(o.find("text"));
        const std::string& got = result.error().message;
        // Either text may be a prefix of the other, so want "abc" matches got "abc def" and the
        // reverse; texts that differ inside the shorter one fail.
        if (got.compare(0, want.size(), want) != 0 && want.compare(0, got.size(), got) != 0)
          return fail("trap text '" + got + "', expected '" + want + "'");
        // Exhaustion is a cap of this interpreter, anything else the code's own trap.
        const auto kind = type == "assert_trap" ? WasmError::Kind::Trap : WasmError::Kind::Limit;
        if (result.error().kind != kind) return fail("trap '" + got + "' of the wrong kind");
        return pass();
      }
      if (!result) return fail("trapped: " + result.error().message);
      const kivo::Value* exp = o.find("expected");
      const kivo::Array* ea = exp ? exp->if_array() : nullptr;
      // The expected and actual result lists must be the same length before values are compared
      // one by one.
      if (!ea || ea->size() != result->size()) return fail("result count");
      for (std::size_t i = 0; i < ea->size(); ++i) {
        auto e = parse_value((*ea)[i]);
        if (!e) return fail("unreadable expected value");
        // The failure shows raw bits for both sides, whatever the value's type.
        if (!matches(*e, (*result)[i]))
          return fail("result " + std::to_string(i) + " is " + std::to_string((*result)[i].bits) +
                      ", expected " + std::to_string(e->val.bits));
      }
      return pass();
    }
    fail("unknown command " + type);
  }

  // For "get", reads an exported global as a one-value result. Otherwise it calls the export with
  // the parsed arguments, of which only the bits and type are used. Refusals carry Kind::Invalid,
  // so under assert_trap they fail the kind check.
  std::expected<std::vector<Val>, WasmError> perform(Instance& inst, const kivo::Object& a) {
    const auto refuse = [](std::string why) {
      return std::unexpected(WasmError{WasmError::Kind::Invalid, std::move(why), std::nullopt});
    };
    const std::string field = str(a.find("field"));
    if (str(a.find("type")) == "get") {
      auto g = inst.export_global(field);
      if (!g) return refuse("no global " + field);
      return std::vector<Val>{*g};
    }
    std::vector<Val> args;
    if (const kivo::Value* av = a.find("args"); av && av->is_array()) {
      for (const kivo::Value& v : av->as_array()) {
        auto e = parse_value(v);
        if (!e) return refuse("unreadable argument");
        args.push_back(e->val);
      }
    }
    // Resets fuel, so earlier commands cannot drain this call's budget.
    inst.set_fuel(kFuel);
    return inst.call(field, args);
  }
};

// The vendored suite holds 90 scripts; one lost in a move must not go unnoticed.
constexpr std::size_t kScriptCount = 90;

// The executable NAME in a directory of $PATH, or an empty path.
fs::path find_on_path(std::string_view name) {
  // An unset PATH is treated as empty, so nothing is found.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory: "/usr/bin::/bin" tries /usr/bin, then ., then
    // /bin. The first executable regular file found wins.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
      return fs::absolute(candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// Wraps the text in single quotes and turns each quote into '\'' (close, escaped quote, reopen),
// so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Converts SUITE/NAME.wast into JSON (the command list) with its modules
// beside it. The script is named relative to its folder, as the suite's own
// conversions do, so the JSON's source_filename is "NAME.wast". wabt's
// default features (1.0.32: the finished proposals up to reference types)
// read every script; the output is byte for byte the suite's own conversion.
bool convert(const fs::path& wast2json, const fs::path& suite, const std::string& name, const fs::path& json,
             std::string& output) {
  // Runs from the suite folder so the script is named relative to it. stderr is merged so the
  // assertion can show the converter's messages.
  const std::string command = "cd " + shell_quoted(suite) + " && " + shell_quoted(wast2json) + " " +
                              shell_quoted(name + ".wast") + " -o " + shell_quoted(json) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // Success needs both a zero exit status and the JSON file actually present.
  return pclose(pipe) == 0 && fs::is_regular_file(json);
}

}  // namespace

// Checks the suite folder and the converter, lists and counts the scripts, converts them all into
// a fresh work folder, then runs each one and fails only if some command failed.
TEST(WasmConformance, CoreTestSuite) {
  // Both paths are macros defined at build time.
  const fs::path suite = KIVO_CONFORMANCE_SUITE;
  const fs::path work = KIVO_CONFORMANCE_WORK;
  ASSERT_TRUE(fs::is_directory(suite)) << "no test suite at " << suite;
  const fs::path wast2json = find_on_path("wast2json");
  ASSERT_FALSE(wast2json.empty())
      << "wast2json not found on PATH (Debian package wabt; make setup installs it)";

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(suite)) {
    if (entry.is_regular_file() && entry.path().extension() == ".wast") names.push_back(entry.path().stem());
  }
  // Sorting fixes the order of runs and of the failure listing.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), kScriptCount) << "scripts in " << suite;

  // Modules left from an earlier run must not stand in for a failed conversion.
  std::error_code ec;
  // Errors are ignored here through ec; a missing folder is the usual case.
  fs::remove_all(work, ec);
  std::vector<fs::path> scripts;
  for (const std::string& name : names) {
    const fs::path json = work / name / (name + ".json");
    fs::create_directories(json.parent_path());
    std::string output;
    // Stops at the first failed conversion and shows wast2json's output.
    ASSERT_TRUE(convert(wast2json, suite, name, json, output)) << "wast2json " << name << ".wast:\n"
                                                               << output;
    scripts.push_back(json);
  }

  Counts total;
  std::vector<std::string> failures;
  for (const fs::path& json : scripts) {
    auto bytes = read_file(json);
    ASSERT_TRUE(bytes) << json;
    auto doc = kivo::read_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    ASSERT_TRUE(doc) << json << ": " << doc.error().message();
    const kivo::Value* cmds = doc->is_object() ? doc->as_object().find("commands") : nullptr;
    ASSERT_TRUE(cmds && cmds->is_array()) << json;
    // A fresh runner per script keeps module names from leaking between scripts. The JSON's folder
    // resolves the module files written beside it.
    ScriptRunner runner(json.parent_path(), total);
    runner.run(cmds->as_array());
    failures.insert(failures.end(), runner.failures.begin(), runner.failures.end());
  }
  std::cout << "wasm test suite: " << scripts.size() << " scripts, " << total.passed << " passed, "
            << total.failed << " failed, " << total.skipped_imports << " skipped (need imports or register), "
            << total.skipped_text << " not applicable (text-format modules)\n";
  // Lists at most 60 failures; the count above is complete.
  for (std::size_t i = 0; i < failures.size() && i < 60; ++i) std::cout << "  " << failures[i] << "\n";
  // Skipped and not-applicable commands do not fail the test.
  EXPECT_EQ(total.failed, 0);
}
