// Weighted choice with a scripted draw, the UUID layout, the lock file's
// replacement rule and its safety on files it cannot read, and the rate
// limit's windows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo/engine/engine.hpp"
#include "kivo/engine/markers.hpp"
#include "kivo/text/parser.hpp"

namespace kivo::engine {
namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- weighted choice ----

struct WeightCase {
  const char* name;
  std::size_t items;
  std::vector<double> weights;
  std::size_t draw;   // what the scripted draw answers
  std::size_t asked;  // the n it must be asked for: 10000 weighted, items uniform
  std::size_t expected;
};

TEST(WeightedIndex, FillsMissingWeightsAndWalksTheShares) {
  const std::vector<WeightCase> cases = {
      // no weights: 100 / n each
      {"k=0 first quarter", 4, {}, 2500, 10000, 0},
      {"k=0 second quarter", 4, {}, 2501, 10000, 1},
      {"k=0 last", 4, {}, 9999, 10000, 3},
      // one weight 30 over three items: the others get 35 each
      {"30 fill 35, edge of first", 3, {30}, 3000, 10000, 0},
      {"30 fill 35, second", 3, {30}, 3001, 10000, 1},
      {"30 fill 35, still second", 3, {30}, 6499, 10000, 1},
      {"30 fill 35, third", 3, {30}, 6501, 10000, 2},
      // one weight 150 (sum >= 100): the others get 150 each, a third each
      {"150 fill 150, first", 3, {150}, 3333, 10000, 0},
      {"150 fill 150, second", 3, {150}, 3334, 10000, 1},
      {"150 fill 150, third", 3, {150}, 6667, 10000, 2},
      // two of four given, sum 60: the other two get 20 each
      {"30 30 fill 20", 4, {30, 30}, 6001, 10000, 2},
      {"100 0 never second", 2, {100, 0}, 9999, 10000, 0},
      // a weight without an item still counts towards the total
      {"extra weight counts", 2, {50, 50, 100}, 4000, 10000, 1},
      {"extra weight, first share", 2, {50, 50, 100}, 2500, 10000, 0},
      // no positive total: uniform pick
      {"all zero", 3, {0, 0, 0}, 2, 3, 2},
      {"negative total", 2, {-5, 2}, 1, 2, 1},
      {"NaN weight", 3, {kNaN, 1}, 1, 3, 1},
      {"inf and -inf", 2, {kInf, -kInf}, 1, 2, 1},
      {"NaN sum fills NaN", 3, {kNaN}, 0, 3, 0},
      {"one item", 1, {5}, 0, 0, 0},
  };
  for (const auto& tc : cases) {
    std::vector<std::size_t> asked;
    const std::function<std::size_t(std::size_t)> draw = [&](std::size_t n) {
      asked.push_back(n);
      return tc.draw;
    };
    EXPECT_EQ(weighted_index(tc.items, tc.weights, draw), tc.expected) << tc.name;
    if (tc.asked == 0) {
      EXPECT_TRUE(asked.empty()) << tc.name;
    } else {
      EXPECT_EQ(asked, std::vector<std::size_t>{tc.asked}) << tc.name;
    }
  }
}

TEST(WeightedIndex, HostileWeightsStayInRange) {
  const std::vector<std::vector<double>> weights = {
      {kInf, 1}, {1, kInf, 1}, {-kInf}, {1e308, 1e308, 1e308}, {-1e308, 1e308}, {kNaN, kNaN, kNaN, kNaN}};
  for (const auto& w : weights) {
    for (std::size_t d : {std::size_t{0}, std::size_t{5000}, std::size_t{9999}, std::size_t{123456789}}) {
      const std::function<std::size_t(std::size_t)> draw = [d](std::size_t) { return d; };
      EXPECT_LT(weighted_index(3, w, draw), 3u);
    }
  }
}

TEST(WeightedRandom, PicksACopyOfAnItem) {
  const std::vector<Value> items = {Value("a"), Value("b")};
  const std::vector<double> first_only = {100, 0};
  for (int i = 0; i < 50; ++i) EXPECT_EQ(weighted_random(items, first_only), Value("a"));
  for (int i = 0; i < 50; ++i) EXPECT_LT(random_usize(7), 7u);
}

// ---- UUID ----

TEST(Uuid, LayoutFromTwoDraws) {
  struct Case {
    std::uint64_t a, b;
    const char* expected;
  };
  const Case cases[] = {
      {0x0123456789abcdefULL, 0xfedcba9876543210ULL, "01234567-89ab-4def-bedc-ba9876543210"},
      {0, 0, "00000000-0000-4000-8000-000000000000"},
      {~0ULL, ~0ULL, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      // the third group takes bits 0..11 of a, the fourth bits 48..61 of b
      {0x00000000abcd0123ULL, 0xE000000000000000ULL, "00000000-abcd-4123-a000-000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid_text(c.a, c.b), c.expected);
}

// ---- lock file ----

class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kivo-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    lock_ = dir_ / ".kivo.lock";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string head(const fs::path& p, std::size_t n) {
    std::string out(n, '\0');
    std::ifstream(p, std::ios::binary).read(out.data(), static_cast<std::streamsize>(n));
    return out;
  }
  // Names in the directory other than the ones expected: leftover temporaries.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_, lock_;
};

TEST_F(LockFile, ReplacementRule) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string key, value, after;
  };
  const std::vector<Case> cases = {
      {"new file", std::nullopt, "id", "v1", "id v1\n"},
      {"first match replaced, others kept", "other x\nid old\nid older\n", "id", "new",
       "other x\nid new\nid older\n"},
      {"CR before LF dropped", "a 1\r\nid old\r\nz\r\n", "id", "new", "a 1\nid new\nz\n"},
      {"prefix key and bare key are not entries", "idx 1\nid\nid\tt\n", "id", "new",
       "idx 1\nid\nid\tt\nid new\n"},
      {"missing final line feed, foreign lines kept", "junk line\n no key\n\ntail", "id", "new",
       "junk line\n no key\n\ntail\nid new\n"},
      {"lone CR kept", "a\rb\nid old\r", "id", "new", "a\rb\nid new\n"},
      {"empty key takes a line starting with a space", "x y\n first\n", "", "v", "x y\n v\n"},
      {"empty file", "", "id", "v", "id v\n"},
  };
  for (const auto& c : cases) {
    fs::remove(lock_);
    if (c.before) put(lock_, *c.before);
    write_lock_value(lock_, c.key, c.value);
    EXPECT_EQ(get(lock_), c.after) << c.name;
    EXPECT_EQ(read_lock_value(lock_, c.key), c.value) << c.name;
  }
  EXPECT_EQ(names(), std::vector<std::string>{".kivo.lock"});
}

TEST_F(LockFile, Lookup) {
  put(lock_, "idx 1\nid   abc  \nid 2\nempty \nuni \xE2\x80\x83\tu\n");
  EXPECT_EQ(read_lock_value(lock_, "id"), "abc  ");
  EXPECT_EQ(read_lock_value(lock_, "idx"), "1");
  EXPECT_EQ(read_lock_value(lock_, "i"), std::nullopt);
  EXPECT_EQ(read_lock_value(lock_, "empty"), "");
  EXPECT_EQ(read_lock_value(lock_, "uni"), "u");  // Unicode white space is leading white space too
  EXPECT_EQ(read_lock_value(lock_, "nope"), std::nullopt);
  EXPECT_EQ(read_lock_value(dir_ / "missing" / ".kivo.lock", "id"), std::nullopt);
}

TEST_F(LockFile, ExistingButUnreadableIsNeverRewritten) {
  // A directory in the lock file's place.
  fs::create_directory(lock_);
  write_lock_value(lock_, "id", "v");
  EXPECT_TRUE(fs::is_directory(lock_));
  EXPECT_EQ(read_lock_value(lock_, "id"), std::nullopt);
  fs::remove(lock_);

  // Over the size cap: a sparse file of 64 MiB + 1 byte that starts with an entry.
  {
    put(lock_, "id old\n");
    fs::resize_file(lock_, (std::uintmax_t{64} << 20) + 1);
  }
  write_lock_value(lock_, "id", "new");
  EXPECT_EQ(fs::file_size(lock_), (std::uintmax_t{64} << 20) + 1);
  EXPECT_EQ(head(lock_, 7), "id old\n");
  EXPECT_EQ(read_lock_value(lock_, "id"), std::nullopt);
  fs::remove(lock_);

  // Exactly at the cap it still reads.
  put(lock_, "id old\n");
  fs::resize_file(lock_, std::uintmax_t{64} << 20);
  EXPECT_EQ(read_lock_value(lock_, "id"), "old");
  fs::remove(lock_);

  // No permission to read (root reads anyway, so only checked otherwise).
  if (::geteuid() != 0) {
    const fs::path locked = dir_ / "locked";
    put(locked, "id old\n");
    fs::permissions(locked, fs::perms::none);
    write_lock_value(locked, "id", "new");
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(get(locked), "id old\n");
    fs::remove(locked);
  }

  // A lock path whose directory does not exist: nothing is created anywhere.
  write_lock_value(dir_ / "missing" / ".kivo.lock", "id", "v");
  EXPECT_TRUE(names().empty());
}

TEST_F(LockFile, KeepsTheModeOfTheFileItReplaces) {
  put(lock_, "a 1\n");
  fs::permissions(lock_, fs::perms::owner_read | fs::perms::owner_write);
  write_lock_value(lock_, "id", "v");
  EXPECT_EQ(get(lock_), "a 1\nid v\n");
  EXPECT_EQ(fs::status(lock_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names(), std::vector<std::string>{".kivo.lock"});
}

// A lock file that is a link is never followed, neither read nor written
// through: the link itself is replaced by a regular file, and the file it
// pointed at (outside the base here) keeps its content and its inode.
TEST_F(LockFile, ALinkIsReplacedNeverFollowed) {
  std::string templ = (fs::temp_directory_path() / "kivo-outside-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path outside = fs::path(templ) / "victim";
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{templ};
  const auto inode = [](const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  const auto check = [&](const char* how) {
    EXPECT_EQ(get(outside), "id precious\n") << how;
    EXPECT_FALSE(fs::is_symlink(lock_)) << how;
    EXPECT_TRUE(fs::is_regular_file(lock_)) << how;
  };
  put(outside, "id precious\n");
  const ino_t before = inode(outside);

  fs::create_symlink(outside, lock_);
  EXPECT_EQ(read_lock_value(lock_, "id"), std::nullopt);
  write_lock_value(lock_, "id", "v");
  check("write_lock_value");
  EXPECT_EQ(get(lock_), "id v\n");

  // Through a resolution, whose lock files are written when it ends.
  fs::remove(lock_);
  fs::create_symlink(outside, lock_);
  ParseResult doc = parse_with("!active\nid:once\nother:once\n", true, true);
  Options options;
  options.base_path = dir_.string();
  resolve(doc, options);
  check("resolve");
  const std::string written = get(lock_);
  EXPECT_EQ(written.rfind("id ", 0), 0u) << written;
  EXPECT_EQ(inode(outside), before);
  EXPECT_EQ(names(), std::vector<std::string>{".kivo.lock"});
}

// ---- rate limit ----

std::string unique_bucket(const char* base) {
  static std::atomic<int> counter{0};
  return std::string(base) + "::" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TEST(SpamAccess, WindowLimitAndExpiry) {
  const std::string a = unique_bucket("a");
  const std::string b = unique_bucket("b");
  const std::string zero = unique_bucket("zero");
  EXPECT_TRUE(allow_spam_access(a, 2, 1));
  EXPECT_TRUE(allow_spam_access(a, 2, 1));
  EXPECT_FALSE(allow_spam_access(a, 2, 1));
  EXPECT_FALSE(allow_spam_access(a, 2, 1));  // refusals are not recorded, nor do they reset
  EXPECT_TRUE(allow_spam_access(b, 2, 1));   // buckets are counted apart
  EXPECT_FALSE(allow_spam_access(unique_bucket("limit0"), 0, 1));
  // A window of 0 acts as one second, not as no window.
  EXPECT_TRUE(allow_spam_access(zero, 1, 0));
  EXPECT_FALSE(allow_spam_access(zero, 1, 0));

  // Thousands of new buckets sweep the table several times; live entries stay.
  for (int i = 0; i < 20000; ++i) allow_spam_access(unique_bucket("filler"), 1, 1);
  EXPECT_FALSE(allow_spam_access(a, 2, 1));
  EXPECT_FALSE(allow_spam_access(zero, 1, 0));

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(allow_spam_access(a, 2, 1));
  EXPECT_TRUE(allow_spam_access(zero, 1, 0));
  // Limit and window are the ones given with each access: a lower limit
  // over a wider window counts the access just made.
  EXPECT_FALSE(allow_spam_access(a, 1, 60));
}

TEST(SpamAccess, HugeArgumentsAndConcurrentCallers) {
  const std::string huge = unique_bucket("huge");
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(allow_spam_access(huge, UINT64_MAX, UINT64_MAX));

  const std::string shared = unique_bucket("shared");
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) allowed += allow_spam_access(shared, 100, 3600) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

TEST(SpamAccess, TableIsCappedByForgettingTheLeastRecentBuckets) {
  // Buckets with windows of centuries never expire: without a cap, distinct
  // long values kept every bucket for good.
  constexpr std::uint64_t kCenturies = 9'000'000'000;
  const std::string first = unique_bucket("first");
  const std::string kept = unique_bucket("kept");
  ASSERT_TRUE(allow_spam_access(first, 1, kCenturies));
  ASSERT_FALSE(allow_spam_access(first, 1, kCenturies));
  ASSERT_TRUE(allow_spam_access(kept, 1, kCenturies));
  const std::string filler(std::size_t{1} << 20, 'f');
  const std::size_t fillers = MAX_SPAM_TABLE_BYTES / filler.size() + 8;
  for (std::size_t i = 0; i < fillers; ++i) {
    // `kept` is used all along, so it is never the least recent one.
    ASSERT_FALSE(allow_spam_access(kept, 1, kCenturies));
    ASSERT_TRUE(allow_spam_access(filler + std::to_string(i), 1, kCenturies));
  }
  EXPECT_TRUE(allow_spam_access(first, 1, kCenturies));  // forgotten
  EXPECT_FALSE(allow_spam_access(kept, 1, kCenturies));
  EXPECT_FALSE(allow_spam_access(filler + std::to_string(fillers - 1), 1, kCenturies));
}

TEST(SpamAccess, OneBucketKeepsItsNewestAccessesUnderTheCap) {
  // Each allowed access is 8 bytes: a bucket over the cap drops its oldest
  // ones instead of growing, and so allows more than its limit.
  const std::string bucket = unique_bucket("one");
  const std::uint64_t limit = MAX_SPAM_TABLE_BYTES / sizeof(std::int64_t) + 1000;
  for (std::uint64_t i = 0; i < limit; ++i) ASSERT_TRUE(allow_spam_access(bucket, limit, 9'000'000'000));
  EXPECT_TRUE(allow_spam_access(bucket, limit, 9'000'000'000));
}

}  // namespace
}  // namespace kivo::engine
