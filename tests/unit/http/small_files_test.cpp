// The small-file cache: an entry serves only the unchanged file it was read from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/small_files.hpp"

namespace zarvo::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Every test works in a directory of its own, named after the process id and the test, so runs in
// parallel don't touch each other's files. The helpers take plain names and resolve them inside
// that directory.
class SmallFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zarvo-small-files-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run can leave a directory behind, and process ids come round again; clearing first
    // means a test never starts with stale files.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The inner block closes the stream before the file is examined. Otherwise buffered bytes could
  // still be missing and the returned size and times would describe an unfinished file.
  struct stat write(const std::string& name, const std::string& bytes) {
    {
      std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    return statOf(name);
  }
  struct stat statOf(const std::string& name) {
    struct stat st {};
    // lstat describes a symbolic link itself and not its target, which the link case below depends
    // on.
    EXPECT_EQ(::lstat((dir / name).c_str(), &st), 0);
    return st;
  }

  fs::path dir;
};

TEST_F(SmallFileCacheTest, ServesTheBytesWhileTheFileIsUnchanged) {
  // The arguments are the largest file kept, the total capacity in bytes and the age in seconds a
  // file must have. Zero lets a file written a moment ago be kept at once.
  SmallFileCache cache(1024, 4096, 0);
  auto st = write("a.png", "PNG-BYTES");
  // The sv suffix keeps the bytes after the zero. As plain C strings both keys here would end at
  // "root" and the second lookup would hit.
  cache.remember("root\0a.png"sv, st, {"PNG-BYTES"});
  auto hit = cache.find("root\0a.png"sv, statOf("a.png"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->bytes, "PNG-BYTES");
  EXPECT_FALSE(cache.find("root\0b.png"sv, statOf("a.png"))) << "another key";
}

TEST_F(SmallFileCacheTest, AChangedOrReplacedFileMisses) {
  struct Case {
    const char* what;
    void (*change)(const fs::path&);
  };
  const Case cases[] = {
      {"rewritten with the same length, times set back",
       [](const fs::path& p) {
         struct stat before {};
         ::lstat(p.c_str(), &before);
         // The same nine bytes in length and the same inode; the temporary stream closes at the
         // end of this statement, before the times are put back.
         std::ofstream(p, std::ios::binary | std::ios::trunc) << "NEW-BYTES";
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);  // the change time still moves
       }},
      {"replaced by another file under the same name",
       [](const fs::path& p) {
         // Both files exist before the rename, so the new one has another inode although its name,
         // bytes and length are equal.
         std::ofstream(p.string() + ".new", std::ios::binary) << "PNG-BYTES";
         fs::rename(p.string() + ".new", p);
       }},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "+"; }},
      {"replaced by a symbolic link to a copy",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".copy", std::ios::binary) << "PNG-BYTES";
         fs::remove(p);
         fs::create_symlink(p.string() + ".copy", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallFileCache cache(1024, 4096, 0);
    auto st = write("a.png", "PNG-BYTES");
    cache.remember("k", st, {"PNG-BYTES"});
    ::usleep(20'000);  // past the file system clock's tick, as any later edit would be
    c.change(dir / "a.png");
    EXPECT_FALSE(cache.find("k", statOf("a.png")));
    // Leftovers such as a.png.copy go too, so the next case starts from a regular file.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
}

TEST_F(SmallFileCacheTest, KeepsOnlySmallSettledFilesWhoseBytesAreWhole) {
  SmallFileCache cache(8, 4096, 0);
  auto big = write("big.bin", "123456789");
  cache.remember("big", big, {"123456789"});
  EXPECT_FALSE(cache.find("big", big)) << "larger than the files kept";

  auto st = write("short.bin", "1234");
  // The file has 4 bytes but only 3 are handed over, as after a short read; serving them would cut
  // the body.
  cache.remember("short", st, {"123"});
  EXPECT_FALSE(cache.find("short", st)) << "bytes shorter than the file";

  SmallFileCache settling(1024, 4096);  // the default: files changed two seconds ago or more
  auto fresh = write("fresh.bin", "FRESH");
  settling.remember("fresh", fresh, {"FRESH"});
  EXPECT_FALSE(settling.find("fresh", fresh)) << "a file just written is not kept";
  struct timespec old[2] = {{fresh.st_mtim.tv_sec - 60, 0}, {fresh.st_mtim.tv_sec - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "fresh.bin").c_str(), old, 0), 0);
  EXPECT_FALSE(settling.find("fresh", statOf("fresh.bin"))) << "its change time is still new";
}

TEST_F(SmallFileCacheTest, StaysWithinItsCapacity) {
  SmallFileCache cache(100, 250, 0);
  // Two bodies take 200 of the 250 bytes and a third would make 300, so from i = 2 on something
  // has to give way.
  std::string bytes(100, 'x');
  for (int i = 0; i < 5; ++i) {
    auto st = write("f" + std::to_string(i), bytes);
    cache.remember("f" + std::to_string(i), st, {bytes});
    EXPECT_LE(cache.size(), 250u);
  }
  auto last = statOf("f4");
  EXPECT_TRUE(cache.find("f4", last)) << "the newest file is kept";
  auto again = write("f4", bytes + "y");
  EXPECT_FALSE(cache.find("f4", again));
}

}  // namespace
}  // namespace zarvo::http
