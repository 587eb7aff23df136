// Instances made from a snapshot against fresh instances: the same state and
// fuel, nothing surviving from one instance to the next, grown memory zero,
// and no descriptor or mapping left behind. Every test runs with the memory
// mapped copy-on-write (Auto, given a large data segment) and copied (Copy).
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivo/wasm/wasm.hpp"

using namespace kivo::wasm;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kDataAt = 65536;
constexpr std::uint32_t kDataSize = 320 * 1024;  // a table-driven module's worth of constants
constexpr std::uint64_t kFuel = 10'000'000;

void uleb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
}

std::uint8_t data_byte(std::uint32_t i) { return static_cast<std::uint8_t>(i * 7 % 251 + 1); }

// snapshot_state.wasm with an active segment of kDataSize bytes at kDataAt.
Bytes state_module() {
  const auto path = std::filesystem::path(KIVO_TEST_DATA) / "wasm" / "snapshot_state.wasm";
  std::ifstream in(path, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_FALSE(bytes.empty()) << path;
  Bytes seg = {1, 0x00, 0x41};  // one segment, active in memory 0, i32.const
  uleb(seg, kDataAt);           // positive and below 2^31: the signed LEB is the same
  seg.push_back(0x0B);
  uleb(seg, kDataSize);
  for (std::uint32_t i = 0; i < kDataSize; ++i) seg.push_back(data_byte(i));
  bytes.push_back(11);
  uleb(bytes, seg.size());
  bytes.insert(bytes.end(), seg.begin(), seg.end());
  return bytes;
}

std::shared_ptr<const CompiledModule> compiled() {
  static const auto cm = [] {
    auto r = compile(state_module());
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : nullptr;
  }();
  return cm;
}

std::uint32_t call_i32(Instance& in, std::string_view name, std::vector<Val> args = {}) {
  auto r = in.call(name, args);
  EXPECT_TRUE(r) << name << ": " << r.error().message;
  return r && !r->empty() ? static_cast<std::uint32_t>((*r)[0].bits) : 0xDEADBEEF;
}

std::unique_ptr<Instance> from(const Snapshot& s, std::uint64_t fuel = kFuel) {
  auto r = s.instantiate(fuel);
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : nullptr;
}

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Mappings of snapshot memory files. An instance's memory is one region
// (the file's view and the zero pages past it), released by one munmap, so
// a region left behind shows here.
std::size_t count_snapshot_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find("kivo-wasm-snapshot") != std::string::npos;
  return n;
}

class Snapshots : public ::testing::TestWithParam<SnapshotMemory> {
 protected:
  std::shared_ptr<const Snapshot> take() {
    auto s = Snapshot::create(compiled(), kFuel, nullptr, GetParam());
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : nullptr;
  }
};

}  // namespace

TEST_P(Snapshots, StartLikeAFreshInstance) {
  auto snap = take();
  ASSERT_TRUE(snap);
  if (GetParam() == SnapshotMemory::Copy) EXPECT_FALSE(snap->maps_memory());
#if defined(__linux__)
  if (GetParam() == SnapshotMemory::Auto) EXPECT_TRUE(snap->maps_memory());
#endif
  auto fresh = Instance::create(compiled(), kFuel);
  ASSERT_TRUE(fresh);
  auto copy = from(*snap);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->fuel(), (*fresh)->fuel());
  EXPECT_EQ(snap->setup_fuel(), kFuel - (*fresh)->fuel());
  const auto a = (*fresh)->memory();
  const auto b = copy->memory();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  EXPECT_EQ(b[100], 0xAB);
  EXPECT_EQ(b[kDataAt + 1000], data_byte(1000));
  EXPECT_EQ(copy->export_global("count"), (*fresh)->export_global("count"));
  EXPECT_EQ(call_i32(*copy, "tnull"), 1u);
}

TEST_P(Snapshots, NothingSurvivesFromOneInstanceToTheNext) {
  auto snap = take();
  ASSERT_TRUE(snap);
  const std::uint32_t pages = 8;
  const std::uint32_t grown_at = pages * PAGE_SIZE + 12;
  for (int round = 0; round < 3; ++round) {
    auto in = from(*snap);
    ASSERT_TRUE(in);
    // A byte of the start function's fill, of the data segment, of zero memory.
    EXPECT_EQ(call_i32(*in, "bump", {Val::i32(100)}), 0xACu) << round;
    EXPECT_EQ(call_i32(*in, "bump", {Val::i32(kDataAt + 5)}), data_byte(5) + 1u) << round;
    EXPECT_EQ(call_i32(*in, "bump", {Val::i32(40)}), 1u) << round;
    EXPECT_EQ(in->export_global("count")->bits, 8u) << round;
    EXPECT_EQ(call_i32(*in, "size"), pages) << round;
    EXPECT_EQ(call_i32(*in, "grow"), pages) << round;
    // The page past the snapshot's size is zero, whatever an earlier
    // instance wrote there.
    EXPECT_EQ(call_i32(*in, "bump", {Val::i32(grown_at)}), 1u) << round;
    EXPECT_EQ(call_i32(*in, "tnull"), 1u) << round;
    call_i32(*in, "tset");
    EXPECT_EQ(call_i32(*in, "tnull"), 0u) << round;
  }
  // Writes of one instance are not seen by another alive at the same time.
  auto a = from(*snap);
  auto b = from(*snap);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(call_i32(*a, "bump", {Val::i32(kDataAt)}), data_byte(0) + 1u);
  EXPECT_EQ(b->memory()[kDataAt], data_byte(0));
  EXPECT_EQ(call_i32(*b, "bump", {Val::i32(kDataAt)}), data_byte(0) + 1u);
}

// Set-up and start function are paid again by every instance: with too
// little fuel for them an instance fails as a fresh one does, same text,
// same fuel left.
TEST_P(Snapshots, SetUpFuelIsChargedAsForAFreshInstance) {
  auto snap = take();
  ASSERT_TRUE(snap);
  const std::uint64_t setup = snap->setup_fuel();
  ASSERT_GT(setup, 320 * 1024 / DATA_BYTES_PER_FUEL);  // the segment is paid for
  for (const std::uint64_t fuel : {std::uint64_t{0}, setup - 1, setup, setup + 1, kFuel}) {
    std::uint64_t fresh_left = 77, snap_left = 77;
    auto fresh = Instance::create(compiled(), fuel, &fresh_left);
    auto copy = snap->instantiate(fuel, &snap_left);
    ASSERT_EQ(fresh.has_value(), copy.has_value()) << fuel;
    EXPECT_EQ(fresh_left, snap_left) << fuel;
    if (!fresh) {
      EXPECT_EQ(fresh.error(), copy.error()) << fuel;
      EXPECT_EQ(copy.error().message, TRAP_OUT_OF_FUEL);
    } else {
      EXPECT_EQ((*fresh)->fuel(), (*copy)->fuel()) << fuel;
    }
  }
  // A snapshot taken with too little fuel fails as creation does.
  std::uint64_t left = 77;
  auto starved = Snapshot::create(compiled(), setup - 1, &left, GetParam());
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().message, TRAP_OUT_OF_FUEL);
  EXPECT_EQ(left, 0u);
}

TEST_P(Snapshots, ReleaseEveryDescriptorAndMapping) {
  std::size_t fds = 0;
  // The first round warms what stays by design (the thread's stacks, the
  // allocator's arenas); the count is taken after it.
  for (int i = 0; i < 4; ++i) {
    if (i == 1) fds = count_entries("/proc/self/fd");
    auto snap = take();
    ASSERT_TRUE(snap);
    for (int j = 0; j < 100; ++j) {
      auto in = from(*snap);
      ASSERT_TRUE(in);
      EXPECT_EQ(count_snapshot_mappings(), snap->maps_memory() ? 1u : 0u);
      call_i32(*in, "bump", {Val::i32(kDataAt + j * 4096)});
      call_i32(*in, "grow");
    }
    EXPECT_EQ(count_snapshot_mappings(), 0u);
    // A failed instantiation holds nothing either.
    EXPECT_FALSE(snap->instantiate(snap->setup_fuel() - 1));
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_snapshot_mappings(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Memory, Snapshots, ::testing::Values(SnapshotMemory::Auto, SnapshotMemory::Copy),
                         [](const auto& info) {
                           return std::string(info.param == SnapshotMemory::Auto ? "Auto" : "Copy");
                         });

// What the start function cannot finish is never kept: a trap there is the
// snapshot's error, as it is the instance's.
TEST(Snapshot, FailsAsCreationDoes) {
  const auto path = std::filesystem::path(KIVO_TEST_DATA) / "wasm" / "start_trap.wasm";
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  auto cm = compile(bytes);
  ASSERT_TRUE(cm) << cm.error().message;
  auto fresh = Instance::create(*cm, kFuel);
  auto snap = Snapshot::create(*cm, kFuel);
  ASSERT_FALSE(fresh);
  ASSERT_FALSE(snap);
  EXPECT_EQ(fresh.error(), snap.error());
}
