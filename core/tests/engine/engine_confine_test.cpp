#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "kivo/engine/confine.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/json/writer.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// tmp/
//   base/        a.txt  dots..txt  sub/b.txt  sub/mid -> ../../outside
//                out -> ../outside   file_out -> ../outside/secret.txt
//                in -> sub           sib -> ../basex     loop -> loop
//   basex/secret.txt     (a sibling whose name starts with the base's)
//   outside/secret.txt
//   pkgs/@a/b/   pkgs/evil -> ../outside
class EngineConfine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string templ = (fs::temp_directory_path() / "kivo-confine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    tmp_ = new fs::path(fs::canonical(templ));
    const fs::path& t = *tmp_;
    fs::create_directories(t / "base/sub");
    fs::create_directories(t / "basex");
    fs::create_directories(t / "outside");
    fs::create_directories(t / "pkgs/@a/b");
    write(t / "base/a.txt", "alpha");
    write(t / "base/dots..txt", "dots");
    write(t / "base/sub/b.txt", "beta");
    write(t / "basex/secret.txt", "x");
    write(t / "outside/secret.txt", "s");
    write(t / "base/bad.txt", "a\xFF");
    fs::create_directory_symlink("../../outside", t / "base/sub/mid");
    fs::create_directory_symlink("../outside", t / "base/out");
    fs::create_symlink("../outside/secret.txt", t / "base/file_out");
    fs::create_directory_symlink("sub", t / "base/in");
    fs::create_directory_symlink("../basex", t / "base/sib");
    fs::create_symlink("loop", t / "base/loop");
    fs::create_directory_symlink("../outside", t / "pkgs/evil");
    // Sparse files at and just above the size limit.
    write(t / "base/limit.bin", "");
    fs::resize_file(t / "base/limit.bin", kivo::MAX_CONFINED_FILE_BYTES);
    write(t / "base/big.bin", "");
    fs::resize_file(t / "base/big.bin", kivo::MAX_CONFINED_FILE_BYTES + 1);
    fs::create_symlink("big.bin", t / "base/big_link");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*tmp_, ec);
    delete tmp_;
  }
  static fs::path* tmp_;
};

fs::path* EngineConfine::tmp_ = nullptr;

const std::string ESC = "SECURITY: path escapes base directory: '";
const std::string TRAV = "SECURITY: path traversal detected: '";
const std::string ROOTED = "SECURITY: rooted paths are not allowed: '";

}  // namespace

TEST_F(EngineConfine, JailPathTable) {
  const fs::path base = *tmp_ / "base";
  const struct {
    std::string requested;
    std::string error;  // empty: accepted
    fs::path want;      // the accepted path
  } cases[] = {
      {"a.txt", "", base / "a.txt"},
      {"./a.txt", "", base / "a.txt"},
      {"", "", base},
      {"sub/../a.txt", "", base / "a.txt"},  // exists, and stays inside
      {"in/b.txt", "", base / "sub/b.txt"},  // a link that stays inside
      {"dots..txt", "", base / "dots..txt"},
      {"missing/new.txt", "", base / "missing/new.txt"},
      {"/etc/passwd", ROOTED + "/etc/passwd'", {}},
      {"\\x", ROOTED + "\\x'", {}},
      {"../outside/secret.txt", ESC + "../outside/secret.txt'", {}},
      {"../outside/none.txt", TRAV + "../outside/none.txt'", {}},
      {"more..txt", TRAV + "more..txt'", {}},
      {"out/secret.txt", ESC + "out/secret.txt'", {}},          // link at the first component
      {"sub/mid/secret.txt", ESC + "sub/mid/secret.txt'", {}},  // link in the middle
      {"file_out", ESC + "file_out'", {}},                      // link as the file itself
      {"out/none.txt", ESC + "out/none.txt'", {}},              // missing file behind a link
      {"../basex/secret.txt", ESC + "../basex/secret.txt'", {}},
      {"sib/secret.txt", ESC + "sib/secret.txt'", {}},  // base/.. + "basex" is not inside base
      {"loop/x", ESC + "loop/x'", {}},
      {std::string("a.txt\0/../../outside/secret.txt", 31),
       TRAV + std::string("a.txt\0/../../outside/secret.txt", 31) + "'",
       {}},
  };
  for (const auto& c : cases) {
    auto got = kivo::jail_path(base.string(), c.requested);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.requested << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.requested;
    } else {
      ASSERT_FALSE(got.has_value()) << c.requested << " gave " << *got;
      EXPECT_EQ(got.error(), c.error) << c.requested;
    }
  }
  // A trailing separator on the base changes nothing.
  auto slash = kivo::jail_path(base.string() + "/", "sub/b.txt");
  ASSERT_TRUE(slash.has_value());
  EXPECT_EQ(*slash, base / "sub/b.txt");
}

TEST_F(EngineConfine, MissingBaseIsUsedAsWritten) {
  const std::string nope = (*tmp_ / "nope").string();
  auto ok = kivo::jail_path(nope, "x/y.txt");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, fs::path(nope) / "x/y.txt");
  // Everything below a missing base is judged as text: a ".." anywhere in the
  // joined path, the base's own text included, is traversal.
  EXPECT_EQ(kivo::jail_path(nope, "../base/a.txt").error(), TRAV + "../base/a.txt'");
  EXPECT_EQ(kivo::jail_path(nope + "/../nope2", "y").error(), TRAV + "y'");
  // A missing base whose name extends an existing one holds nothing of it.
  auto sibling = kivo::jail_path((*tmp_ / "bas").string(), "e/a.txt");
  ASSERT_TRUE(sibling.has_value());
  EXPECT_EQ(*sibling, *tmp_ / "bas/e/a.txt");
}

TEST_F(EngineConfine, FileSizeLimit) {
  EXPECT_TRUE(kivo::size_check(0).has_value());
  EXPECT_TRUE(kivo::size_check(kivo::MAX_CONFINED_FILE_BYTES).has_value());
  EXPECT_EQ(kivo::size_check(kivo::MAX_CONFINED_FILE_BYTES + 1).error(),
            "SECURITY: file too large (10485761 bytes, max 10485760)");
  EXPECT_EQ(kivo::size_check(UINT64_MAX).error(),
            "SECURITY: file too large (18446744073709551615 bytes, max 10485760)");
  // A file of the limit is read, one byte more is refused by its size.
  const std::string base = (*tmp_ / "base").string();
  auto limit = kivo::read_confined_text(base, "limit.bin");
  ASSERT_TRUE(limit.has_value()) << limit.error();
  EXPECT_EQ(limit->text.size(), kivo::MAX_CONFINED_FILE_BYTES);
  EXPECT_EQ(kivo::read_confined_text(base, "big_link").error(),
            "SECURITY: file too large (10485761 bytes, max 10485760)");
}

TEST_F(EngineConfine, ReadConfinedTextReportsEachStep) {
  const std::string base = (*tmp_ / "base").string();
  auto ok = kivo::read_confined_text(base, "in/b.txt");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->text, "beta");
  EXPECT_EQ(ok->path, *tmp_ / "base/sub/b.txt");

  const std::pair<const char*, std::string> failures[] = {
      {"../outside/secret.txt", ESC + "../outside/secret.txt'"},
      {"big.bin", "SECURITY: file too large (10485761 bytes, max 10485760)"},
      {"a/missing.kivo", "file not found: a/missing.kivo"},
      {"sub", "Is a directory (os error 21)"},
      {"bad.txt", "stream did not contain valid UTF-8"},
  };
  for (const auto& [requested, want] : failures) {
    auto got = kivo::read_confined_text(base, requested);
    ASSERT_FALSE(got.has_value()) << requested;
    EXPECT_EQ(got.error(), want);
  }
  EXPECT_EQ(kivo::fmt_io_err(kivo::FileError{EACCES, "Permission denied"}, "p.kivo"),
            "permission denied: p.kivo");
  EXPECT_EQ(kivo::fmt_io_err(kivo::FileError{EIO, "Input/output error"}, "p.kivo"),
            "Input/output error (os error 5)");
}

TEST_F(EngineConfine, PackagePathsStayBelowTheRoot) {
  const fs::path root = *tmp_ / "pkgs";
  const std::string esc = "SECURITY: package path escapes packages directory: '";
  const std::string trav = "SECURITY: package path traversal detected: '";
  const struct {
    std::string relative;
    std::string error;
  } cases[] = {
      {"@a/b", ""},
      {"@a/b/src/main.kivo", ""},  // missing files are fine
      {"a..b", ""},                // dots inside a name are not a climb
      {"", "SECURITY: empty package path"},
      {"/abs", "SECURITY: rooted package paths are not allowed: '/abs'"},
      {"..", trav + "..'"},
      {"../outside", trav + "../outside'"},
      {"@a/../../outside", trav + "@a/../../outside'"},
      {"@a/b/..", trav + "@a/b/..'"},
      {"evil", esc + "evil'"},
      {"evil/src/main.kivo", esc + "evil/src/main.kivo'"},
      {std::string("@a\0x", 4), "SECURITY: package path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = kivo::confine_package_path(root, c.relative);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.relative << ": " << got.error();
      EXPECT_EQ(*got, root / c.relative);
    } else {
      ASSERT_FALSE(got.has_value()) << c.relative;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // Manifest paths are confined to the package's own directory the same way.
  EXPECT_TRUE(kivo::confine_package_path(root / "@a/b", "src/main.wasm").has_value());
  EXPECT_FALSE(kivo::confine_package_path(root / "@a/b", "../../evil/x").has_value());
  EXPECT_TRUE(kivo::confine_package_path(*tmp_ / "no_pkgs", "@x").has_value());
}

TEST(EngineConfineText, LossyPathText) {
  EXPECT_EQ(kivo::lossy_path_text("dir/é.kivo"), "dir/é.kivo");
  EXPECT_EQ(kivo::lossy_path_text("a\xFF"
                                  "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-off sequence is one replacement, then the next byte is read anew.
  EXPECT_EQ(kivo::lossy_path_text("\xE2\x82/x"), "\xEF\xBF\xBD/x");
  EXPECT_EQ(kivo::lossy_path_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

namespace {

// A fresh directory per test, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "kivo-beneath-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = fs::canonical(templ);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void put(const fs::path& rel, std::string_view text) const {
    fs::create_directories((path_ / rel).parent_path());
    write(path_ / rel, text);
  }

 private:
  fs::path path_;
};

std::string resolved_json(const std::string& text, const fs::path& base) {
  kivo::ParseResult r = kivo::parse_with(text, true, true);
  kivo::Options o;
  o.env.emplace();
  o.base_path = base.string();
  kivo::resolve(r, o);
  return kivo::to_canonical_json(r.root);
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

using OpenFn = std::expected<kivo::FileHandle, int> (*)(int, std::string_view, int);

}  // namespace

// Both ways of opening beneath a directory refuse every link on the way and
// every climb, whatever the link points at.
TEST_F(EngineConfine, OpenBeneathFollowsNoLink) {
  const fs::path base = *tmp_ / "base";
  const int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const struct {
    const char* relative;
    int error;  // 0: opens
    const char* content;
  } cases[] = {
      {"a.txt", 0, "alpha"},
      {"sub/b.txt", 0, "beta"},
      {"./sub//b.txt", 0, "beta"},
      {"in/b.txt", ELOOP, ""},        // a link that stays inside is still a link
      {"file_out", ELOOP, ""},        // the file itself a link
      {"out/secret.txt", ELOOP, ""},  // a directory link leading out
      {"sub/mid/secret.txt", ELOOP, ""},
      {"../outside/secret.txt", EXDEV, ""},
      {"sub/../a.txt", EXDEV, ""},
      {"missing.txt", ENOENT, ""},
  };
  for (OpenFn open : {OpenFn(&kivo::open_beneath), OpenFn(&kivo::open_beneath_by_components)}) {
    for (const auto& c : cases) {
      auto got = open(dir, c.relative, O_RDONLY);
      if (c.error == 0) {
        ASSERT_TRUE(got.has_value()) << c.relative << ": " << got.error();
        EXPECT_EQ(read_all(got->get()), c.content) << c.relative;
      } else {
        ASSERT_FALSE(got.has_value()) << c.relative;
        EXPECT_EQ(got.error(), c.error) << c.relative;
      }
    }
  }
  ::close(dir);
}

// A neighbour swaps a directory of the base for a link to outside, back and
// forth, while documents read through it. Each read finds the directory or
// fails; none reads the file outside.
TEST(EngineConfineRace, SwappedDirectoryNeverLeadsOut) {
  Scratch t;
  t.put("base/dir/f.txt", "inside");
  t.put("base/dir/f.kivo", "v inside\n");
  t.put("outside/f.txt", "OUTSIDE");
  t.put("outside/f.kivo", "v OUTSIDE\n");
  const fs::path base = t.path() / "base";
  fs::create_directory_symlink(t.path() / "outside", base / "dir.link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // One atomic exchange at a time: "dir" is always there, either the real
    // directory or the link.
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (base / "dir").c_str(), AT_FDCWD, (base / "dir.link").c_str(), RENAME_EXCHANGE);
    }
  });
  const std::string doc = "!active\nw:watch dir/f.txt\ni:include dir/f.kivo\nk:watch:v dir/f.kivo\n";
  const int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int rounds = 0, leaks = 0, inside = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    const std::string got = resolved_json(doc, base);
    if (got.find("OUTSIDE") != std::string::npos) ++leaks;
    if (got.find("inside") != std::string::npos) ++inside;
    auto text = kivo::read_confined_text(base.string(), "dir/f.txt");
    if (text && text->text == "OUTSIDE") ++leaks;
    for (OpenFn open : {OpenFn(&kivo::open_beneath), OpenFn(&kivo::open_beneath_by_components)}) {
      if (auto fd = open(dir, "dir/f.txt", O_RDONLY)) {
        if (read_all(fd->get()) == "OUTSIDE") ++leaks;
      }
    }
  }
  stop = true;
  swapper.join();
  ::close(dir);
  EXPECT_EQ(leaks, 0) << "of " << rounds << " rounds";
  // The race did not simply refuse everything.
  EXPECT_GT(inside, 0) << "of " << rounds << " rounds";
}

// Files that are not regular are refused at once: a FIFO named by a document
// or standing in for a package's manifest or main file used to block the
// resolution until some writer came.
TEST(EngineConfineFiles, NonRegularFilesAreRefusedWithoutBlocking) {
  Scratch t;
  const fs::path base = t.path();
  ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
  t.put("kivo_packages/@p/fifo_manifest/src/main.kivo", "ok 1\n");
  ASSERT_EQ(::mkfifo((base / "kivo_packages/@p/fifo_manifest/kivo-pkg.kivo").c_str(), 0600), 0);
  fs::create_directories(base / "kivo_packages/@p/fifo_main/src");
  ASSERT_EQ(::mkfifo((base / "kivo_packages/@p/fifo_main/src/main.kivo").c_str(), 0600), 0);
  const std::string doc =
      "!active\n!use @p/fifo_manifest\n!use @p/fifo_main\n!include pipe inc\n"
      "w:watch pipe\ni:include pipe\nf:fallback:x pipe\n";
  auto result = std::async(std::launch::async, [&] { return resolved_json(doc, base); });
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    // Let the blocked reads finish, one after the other, so that the test
    // can end.
    do {
      for (const char* p : {"pipe", "kivo_packages/@p/fifo_manifest/kivo-pkg.kivo",
                            "kivo_packages/@p/fifo_main/src/main.kivo"}) {
        int fd = ::open((base / p).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    } while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
    FAIL() << "resolution blocked on a FIFO";
  }
  EXPECT_EQ(result.get(),
            "{\"f\":\"pipe\",\"fifo_manifest\":{\"ok\":1},\"i\":\"INCLUDE_ERR: not a regular file: pipe\","
            "\"w\":\"WATCH_ERR: not a regular file: pipe\"}");
  EXPECT_EQ(kivo::read_confined_text(base.string(), "pipe").error(), "not a regular file: pipe");
}

// The packages directory and everything read for a package stay inside the
// base: a kivo_packages link that leads out is not followed, and neither is
// a manifest that is a link to a file outside.
TEST(EngineConfineFiles, PackagesStayInsideTheBase) {
  Scratch t;
  t.put("outside/@x/leak/src/main.kivo", "leak 1\n");
  t.put("outside/manifest", "entry other.kivo\n");
  t.put("base/linked/@x/m/other.kivo", "which other\n");
  t.put("base/linked/@x/m/src/main.kivo", "which main\n");
  t.put("base/linked/@x/here/src/main.kivo", "here 1\n");
  fs::create_directories(t.path() / "out_base");
  fs::create_directory_symlink(t.path() / "outside", t.path() / "out_base/kivo_packages");
  EXPECT_EQ(resolved_json("!active\n!use @x/leak\n", t.path() / "out_base"), "{}");

  // A packages directory inside the base that is reached through a link is
  // fine; a manifest linked to outside is not read (the default main is).
  fs::create_directory_symlink("linked", t.path() / "base/kivo_packages");
  fs::create_symlink(t.path() / "outside/manifest", t.path() / "base/linked/@x/m/kivo-pkg.kivo");
  EXPECT_EQ(resolved_json("!active\n!use @x/m\n!use @x/here\n", t.path() / "base"),
            "{\"here\":{\"here\":1},\"m\":{\"which\":\"main\"}}");
}
