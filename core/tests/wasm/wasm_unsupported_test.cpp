// Refusals of instructions this interpreter does not run: the opcode (with
// its sub-opcode after a prefix), the byte offset, and the feature, as a
// compiler told to use it would emit them.
#include <gtest/gtest.h>

#include <vector>

#include "kivo/wasm/wasm.hpp"

using namespace kivo::wasm;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A module of one function () -> () whose body is `ops` then `end`; the
// first byte of `ops` is at offset 23.
Bytes one_function(const Bytes& ops) {
  Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00,  // magic, version
             0x01, 0x04, 0x01, 0x60, 0x00, 0x00,              // type () -> ()
             0x03, 0x02, 0x01, 0x00};                         // one function of it
  const auto body = static_cast<std::uint8_t>(ops.size() + 2);
  m.insert(m.end(), {0x0A, static_cast<std::uint8_t>(body + 2), 0x01, body, 0x00});
  m.insert(m.end(), ops.begin(), ops.end());
  m.push_back(0x0B);
  return m;
}

}  // namespace

TEST(WasmUnsupported, NamesOpcodeOffsetAndFeature) {
  const struct {
    Bytes ops;
    const char* message;
  } cases[] = {
      {{0xFD, 0x0C}, "illegal opcode 0xfd 0x0c at byte 23 (SIMD, not supported)"},
      {{0x01, 0x01, 0xFD, 0x80, 0x01}, "illegal opcode 0xfd 0x80 at byte 25 (SIMD, not supported)"},
      {{0xFE, 0x00}, "illegal opcode 0xfe 0x00 at byte 23 (threads, not supported)"},
      {{0x12, 0x00}, "illegal opcode 0x12 at byte 23 (tail calls, not supported)"},
      {{0x13, 0x00, 0x00}, "illegal opcode 0x13 at byte 23 (tail calls, not supported)"},
      {{0x06, 0x40}, "illegal opcode 0x06 at byte 23 (exception handling, not supported)"},
      {{0x08, 0x00}, "illegal opcode 0x08 at byte 23 (exception handling, not supported)"},
      {{0x1F, 0x40, 0x00}, "illegal opcode 0x1f at byte 23 (exception handling, not supported)"},
      {{0xFB, 0x00, 0x00}, "illegal opcode 0xfb 0x00 at byte 23 (garbage collection, not supported)"},
      {{0x14, 0x00}, "illegal opcode 0x14 at byte 23 (typed function references, not supported)"},
      {{0xFC, 0x13}, "illegal opcode 0xfc 0x13 at byte 23 (wide arithmetic, not supported)"},
      // Bytes that belong to no extension get opcode and offset only.
      {{0xFC, 0x40}, "illegal opcode 0xfc 0x40 at byte 23"},
      {{0xFF}, "illegal opcode 0xff at byte 23"},
  };
  for (const auto& c : cases) {
    auto cm = compile(one_function(c.ops));
    ASSERT_FALSE(cm) << c.message;
    EXPECT_EQ(cm.error().message, c.message);
    EXPECT_EQ(cm.error().kind, WasmError::Kind::Malformed) << c.message;
    ASSERT_TRUE(cm.error().offset) << c.message;
    EXPECT_NE(cm.error().message.find(" at byte " + std::to_string(*cm.error().offset)), std::string::npos)
        << c.message;
  }
}
