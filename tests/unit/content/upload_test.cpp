/*
 * Checks how an uploaded picture gets from a request part to a file: reducing and cutting names,
 * refusing what is no picture, and writing so that a failed copy leaves no partial file. Name
 * tests are tables of input and result. Storing tests feed storeUpload parts held in memory, in a
 * file of their own or inside the saved request body, plus streams that fail or watch the folder.
 * For body parts the kernel's copy call is replaced through a process-wide hook, which the fixture
 * sets before each test and clears afterwards.
 */
#include "content/upload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "content_test_util.hpp"

namespace zarvo::content {
namespace {

namespace fs = std::filesystem;

const std::string kSavePrefix = "news_1741330000123456789_0_";        // 27 bytes
const std::string kUpdatePrefix = "news_upd_1741330000123456789_1_";  // 31 bytes

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FitNewsFileName, PrefixLengths) {
  // The expected values in the table below are worked out from these two lengths, so a changed
  // prefix shows up here first.
  ASSERT_EQ(kSavePrefix.size(), 27u);
  ASSERT_EQ(kUpdatePrefix.size(), 31u);
  EXPECT_EQ(newsSavePrefix(1741330000123456789, 0), kSavePrefix);
  EXPECT_EQ(newsUpdatePrefix(1741330000123456789, 1), kUpdatePrefix);
}

TEST(FitNewsFileName, Table) {
  const std::string stem76 = repeat("abcd", 19);    // 76 bytes
  const std::string ext73 = "." + repeat("e", 72);  // 73 bytes
  const std::string ext74 = "." + repeat("e", 73);  // 74 bytes
  const std::string ext69 = "." + repeat("e", 68);  // 69 bytes
  const std::string thai30 = repeat("ข่", 15);       // 30 characters, 90 bytes
  struct Case {
    const char* what;
    std::string prefix, name;
    FitVariant variant;
    std::string expected;
  };
  // Room for the stem is 100 less the prefix and the extension: 100 - 27 - 4 = 69 for a saved
  // .png, and 65 with the 31-byte update prefix. The variants part at room 0, where newsSave keeps
  // an empty stem and newsUpdate already takes five bytes plus the extension. Below 0 both take
  // the five bytes, so the result passes 100: 27 + 5 + 74 = 106. Cuts count bytes, so the 68 bytes
  // left in the Thai case end two bytes into a character.
  const Case cases[] = {
      {"short name kept", kSavePrefix, "photo.jpg", FitVariant::newsSave, kSavePrefix + "photo.jpg"},
      {"exactly 100 bytes kept", kSavePrefix, repeat("x", 69) + ".png", FitVariant::newsSave,
       kSavePrefix + repeat("x", 69) + ".png"},
      {"80-byte name: stem cut to 69", kSavePrefix, stem76 + ".png", FitVariant::newsSave,
       kSavePrefix + stem76.substr(0, 69) + ".png"},
      {"73-byte extension: empty stem", kSavePrefix, "abc" + ext73, FitVariant::newsSave, kSavePrefix + ext73},
      {"74-byte extension: five bytes and extension", kSavePrefix, "abcdefgh" + ext74, FitVariant::newsSave,
       kSavePrefix + "abcde" + ext74},
      {"no dot: cut to 100", kSavePrefix, repeat("n", 90), FitVariant::newsSave, kSavePrefix + repeat("n", 73)},
      {"dot before a separator is no extension", kSavePrefix, "dir.d/" + repeat("n", 90), FitVariant::newsSave,
       kSavePrefix + ("dir.d/" + repeat("n", 90)).substr(0, 73)},
      {"backslash likewise", kSavePrefix, "dir.d\\" + repeat("n", 90), FitVariant::newsSave,
       kSavePrefix + ("dir.d\\" + repeat("n", 90)).substr(0, 73)},
      {"Thai cut inside a character", kSavePrefix, thai30 + ".jpeg", FitVariant::newsSave,
       kSavePrefix + thai30.substr(0, 68) + ".jpeg"},
      {"last dot starts the extension", kSavePrefix, repeat("a", 70) + ".tar.gz", FitVariant::newsSave,
       kSavePrefix + (repeat("a", 70) + ".tar").substr(0, 70) + ".gz"},
      {"update: 80-byte name, stem cut to 65", kUpdatePrefix, stem76 + ".png", FitVariant::newsUpdate,
       kUpdatePrefix + stem76.substr(0, 65) + ".png"},
      {"update: room 0 gives five bytes and extension", kUpdatePrefix, "abcdefgh" + ext69, FitVariant::newsUpdate,
       kUpdatePrefix + "abcde" + ext69},
      {"update: room below 0 likewise", kUpdatePrefix, "abcdefgh" + ext73, FitVariant::newsUpdate,
       kUpdatePrefix + "abcde" + ext73},
      {"save: room 0 keeps the 100-byte form", kUpdatePrefix, "abcdefgh" + ext69, FitVariant::newsSave,
       kUpdatePrefix + ext69},
      {"update: room 1", kUpdatePrefix, "abcdefgh" + repeat("e", 0) + "." + repeat("e", 67), FitVariant::newsUpdate,
       kUpdatePrefix + "a." + repeat("e", 67)},
  };
  for (const auto& c : cases) {
    std::string got = fitNewsFileName(c.prefix, c.name, c.variant);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(FitNewsFileName, CutNamesAreExactly100Bytes) {
  // 74 is the first length too long for the save prefix: 27 + 74 = 101. With the short .jpg
  // extension there is room for a stem, so the cut comes out at exactly 100.
  for (int len = 74; len < 300; len += 7) {
    std::string name = repeat("z", len - 4) + ".jpg";
    EXPECT_EQ(fitNewsFileName(kSavePrefix, name, FitVariant::newsSave).size(), 100u) << len;
    EXPECT_EQ(fitNewsFileName(kUpdatePrefix, name, FitVariant::newsUpdate).size(), 100u) << len;
  }
}

TEST(ClientFileName, ReducedToLastElement) {
  // Both kinds of slash separate, whatever system the client runs on. A drive prefix is dropped
  // when it is one letter and a colon at the start. A path that ends in a separator, or is nothing
  // but a drive, leaves an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"/home/staff/photo.jpg", "photo.jpg"},
      {"C:\\Users\\staff\\photo.jpg", "photo.jpg"},
      {"dir\\sub/mixed.png", "mixed.png"},
      {"C:photo.jpg", "photo.jpg"},
      {"d:\\", ""},
      {"c:", ""},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"dir/", ""},
      {"รูป/โปรโมชั่น ฮอนด้า.jpg", "โปรโมชั่น ฮอนด้า.jpg"},
      {"1:x.jpg", "1:x.jpg"},  // not a drive letter
      {"ab:c.jpg", "ab:c.jpg"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clientFileName(in), out) << in;
}

TEST(StoredNames, Forms) {
  EXPECT_EQ(promotionStoredName(1741330000123456789, 2, "a b.jpg"), "1741330000123456789_2_a b.jpg");
  const std::string longName = repeat("p", 300) + ".jpg";
  EXPECT_EQ(promotionStoredName(1, 0, longName), "1_0_" + longName);  // never cut
  EXPECT_EQ(newsSavePrefix(5, 3), "news_5_3_");
  EXPECT_EQ(newsUpdatePrefix(5, 4), "news_upd_5_4_");
}

TEST(UploadStamp, NanosecondsSince1970) {
  std::int64_t a = uploadStamp();
  std::int64_t b = uploadStamp();
  // Nineteen digits fix the unit: for present dates, milliseconds have 13 and microseconds 16.
  EXPECT_EQ(std::to_string(a).size(), 19u);
  // Equal stamps are allowed, since two calls can fall on the same clock reading.
  EXPECT_GE(b, a);
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(a / 1000000000), static_cast<double>(seconds), 5.0);
}

TEST(CutBytes, CountsBytes) {
  std::string thai86 = repeat("ก", 86);  // 258 bytes
  EXPECT_EQ(cutBytes(thai86, 255), repeat("ก", 85));
  EXPECT_EQ(cutBytes("short", 255), "short");
  // Four bytes hold the first three-byte character and the lead byte of the second.
  EXPECT_EQ(cutBytes("กข", 4), "ก\xe0");  // cut inside a character, kept as cut
}

// The picture folder is named here but not created, so tests call makeUploadDir before they store
// into it.
class StoreUploadTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir() const { return tmp.path / "images" / "news"; }
};

TEST_F(StoreUploadTest, MakeUploadDirCreatesParentsAndIgnoresFailure) {
  makeUploadDir(dir());
  EXPECT_TRUE(fs::is_directory(dir()));
  makeUploadDir(dir());  // existing: left alone
  EXPECT_TRUE(fs::is_directory(dir()));
  test::writeFile(tmp.path / "file", "x");
  // The parent is a regular file, so no folder can be made under it.
  makeUploadDir(tmp.path / "file" / "sub");  // cannot be created: no report, no throw
  EXPECT_FALSE(fs::exists(tmp.path / "file" / "sub"));
}

TEST_F(StoreUploadTest, MemoryPartWrittenWhole) {
  makeUploadDir(dir());
  http::FilePart part;
  // The length is given because the literal holds two zero bytes, at which a plain C string would
  // end: eight signature bytes plus two make 10.
  part.memory = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + repeat("data", 1000);
  part.size = part.memory.size();
  ASSERT_TRUE(storeUpload(dir(), "a.png", part));
  EXPECT_EQ(test::readFile(dir() / "a.png"), part.memory);
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "a.png").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. A stored file
  // must get ordinary permissions: a mask of 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(StoreUploadTest, TempFilePartCopiedAndExistingFileTruncated) {
  makeUploadDir(dir());
  test::writeFile(dir() / "b.jpg", repeat("old content ", 100000));
  std::string bytes;
  // The length is odd, so a power-of-two buffer does not divide it and the last block is a partial
  // one.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) bytes += static_cast<char>(i * 7);
  test::writeFile(tmp.path / "part.tmp", bytes);
  http::FilePart part;
  part.file = test::openFile(tmp.path / "part.tmp");
  part.size = bytes.size();
  ASSERT_TRUE(storeUpload(dir(), "b.jpg", part));
  EXPECT_EQ(test::readFile(dir() / "b.jpg"), bytes);
}

TEST_F(StoreUploadTest, FailuresNameTheirStep) {
  makeUploadDir(dir());
  http::FilePart missing;  // a temporary file whose descriptor is not open
  missing.file = std::make_shared<const base::FileDescriptor>(-1);
  auto r = storeUpload(dir(), "c.jpg", missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, StoreStep::open);
  EXPECT_FALSE(fs::exists(dir() / "c.jpg"));  // nothing created before the part opened

  http::FilePart ok;
  ok.memory = "bytes";
  r = storeUpload(tmp.path / "no-such-dir", "d.jpg", ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, StoreStep::create);
  // The error carries the full path that was asked for, and its message names the file too.
  EXPECT_EQ(r.error().path, tmp.path / "no-such-dir" / "d.jpg");
  EXPECT_NE(r.error().error.message.find("d.jpg"), std::string::npos);

  // The length of 12 keeps the zero byte inside the name. Handed to the system as a C string, the
  // name would end there and a file called "nul" would appear.
  r = storeUpload(dir(), std::string("nul\0byte.jpg", 12), ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, StoreStep::create);

  // A promotion name is never cut: one longer than the file system takes fails to be
  // created, and leaves nothing.
  const std::string longName = promotionStoredName(1741330000123456789, 0, repeat("p", 300) + ".jpg");
  r = storeUpload(dir(), longName, ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, StoreStep::create);
  EXPECT_EQ(r.error().error.message, "open " + (dir() / longName).native() + ": File name too long");
  EXPECT_TRUE(test::listDir(dir()).empty());
}

// A stream that gives some bytes and then fails, like a part whose temporary file
// cannot be read to the end.
class FailingBuf : public std::streambuf {
 public:
  // The read area covers the whole member string, so these bytes are handed out before underflow
  // is reached. It must point into first_, not into the parameter, which has been moved from.
  explicit FailingBuf(std::string first) : first_(std::move(first)) {
    setg(first_.data(), first_.data(), first_.data() + first_.size());
  }

 protected:
  // Returning end of file here would look like a complete part. An exception instead makes
  // istream's read functions set badbit, which marks the stream as broken.
  int_type underflow() override { throw std::ios_base::failure("disk read error"); }

 private:
  std::string first_;
};

TEST_F(StoreUploadTest, CopyFailureLeavesNothingAndKeepsAnOlderFile) {
  makeUploadDir(dir());
  // This comes to 1 MiB plus 16,000 bytes, so the failure strikes after part of the data has been
  // handled.
  const std::string data = repeat("0123456789abcdef", (1 << 20) / 16 + 1000);  // more than one copy buffer
  FailingBuf buf(data);
  std::istream in(&buf);
  auto r = storeUpload(dir(), "e.jpg", in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, StoreStep::copy);
  EXPECT_TRUE(test::listDir(dir()).empty());  // no cut file, under its name or another

  // A file of the same name is replaced only by a complete one.
  test::writeFile(dir() / "e.jpg", "older picture");
  FailingBuf again(data);
  std::istream in2(&again);
  ASSERT_FALSE(storeUpload(dir(), "e.jpg", in2));
  // The listing also shows that no temporary file was left beside the old picture.
  EXPECT_EQ(test::listDir(dir()), std::vector<std::string>{"e.jpg"});
  EXPECT_EQ(test::readFile(dir() / "e.jpg"), "older picture");
}

TEST_F(StoreUploadTest, FullDiskLeavesNothingForPartsInMemoryAndOnDisk) {
  makeUploadDir(dir());
  // Three times the limit set below, so writing fails partway through.
  const std::string data = repeat("x", 300 << 10);
  test::writeFile(tmp.path / "part.tmp", data);
  http::FilePart inMemory;
  inMemory.memory = data;
  http::FilePart onDisk;
  onDisk.file = test::openFile(tmp.path / "part.tmp");
  // Both sources must fail alike: same step, same message, empty folder.
  for (const http::FilePart* part : {&inMemory, &onDisk}) {
    std::expected<void, StoreError> r;
    {
      // The limit stands in for a full disk, as writing past 100 KiB fails. It lives in its own
      // block so that it ends before the checks, while r is declared outside to outlast it.
      test::FileSizeLimit full(100 << 10);
      r = storeUpload(dir(), "f.jpg", *part);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, StoreStep::copy);
    // The message names the final path, not a temporary one.
    EXPECT_EQ(r.error().error.message, "write " + (dir() / "f.jpg").native() + ": File too large");
    EXPECT_TRUE(test::listDir(dir()).empty());
  }
}

// ---- parts that lie in the request body's file ---------------------------------

// Copies as the kernel would, or refuses as it does on some file systems, counting calls.
struct KernelCopy {
  // refuse fails each call with err; someThenFail copies once and then fails; endsAtOnce returns
  // 0, which is how the kernel reports the end of the input.
  enum class Mode { real, refuse, someThenFail, endsAtOnce };
  // The settings are static because the hook is a plain function pointer and cannot carry an
  // object. They outlive a test, so they have to be reset.
  static inline Mode mode = Mode::real;
  static inline int err = 0;
  static inline int calls = 0;
  static ssize_t copy(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t length, unsigned flags) {
    ++calls;
    switch (mode) {
      case Mode::real: return ::copy_file_range(in, inOffset, out, outOffset, length, flags);
      case Mode::refuse: errno = err; return -1;
      case Mode::someThenFail:
        // The first call copies at most 100,001 bytes. Whoever takes over must go on from that odd
        // position, neither repeating nor skipping a byte.
        if (calls == 1)
          return ::copy_file_range(in, inOffset, out, outOffset, std::min<std::size_t>(length, 100001), flags);
        errno = err;
        return -1;
      case Mode::endsAtOnce: return 0;
    }
    return -1;
  }
};

class BodyPartStoreTest : public StoreUploadTest {
 protected:
  // Resets the shared settings, installs the hook and writes the body file. The picture's pattern
  // mixes i * 7 with i >> 11, so neighbouring 2048-byte blocks differ and a misplaced block is
  // noticed.
  void SetUp() override {
    KernelCopy::mode = KernelCopy::Mode::real;
    KernelCopy::calls = 0;
    setCopyFileRange(&KernelCopy::copy);
    makeUploadDir(dir());
    // A body file: a header part, the picture, the rest of the body.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) picture += static_cast<char>((i * 7) ^ (i >> 11));
    // The JPEG signature, without which the image check below would refuse the picture.
    picture.replace(0, 4, "\xff\xd8\xff\xe0");
    // A boundary line inside the picture itself, 14 bytes for 14 so that the length stays. A part
    // cut out by searching for the boundary would end here; offset and size carry past it.
    picture.replace(5000, 14, "\r\n--boundary\r\n");
    test::writeFile(tmp.path / "body", head + picture + tail);
  }
  // The hook holds for the whole process, so leaving it in place would send later tests through
  // KernelCopy.
  void TearDown() override { setCopyFileRange(nullptr); }

  // Describes the picture as a stretch of the body file: offset skips the header part, and size
  // stops before the closing boundary. The file is opened afresh on each call, so parts do not
  // share a descriptor.
  http::FilePart bodyPart() const {
    http::FilePart part;
    part.fileName = "photo.jpg";
    part.file = test::openFile(tmp.path / "body");
    part.offset = head.size();
    part.size = picture.size();
    part.inBody = true;
    return part;
  }

  const std::string head =
      "--boundary\r\nContent-Disposition: form-data; name=\"PN_IMAGES\"; filename=\"photo.jpg\"\r\n\r\n";
  const std::string tail = "\r\n--boundary--\r\n";
  std::string picture;
};

TEST_F(BodyPartStoreTest, StoredByteExactByTheKernelOrByReadAndWrite) {
  // Whatever the kernel answers, the stored file must equal the picture. Refusals, a failure
  // partway and an early 0 must all be made good by reading and writing.
  struct Case {
    KernelCopy::Mode mode;
    int err;
    // A lower bound, because the kernel may copy less than it is asked to and need further calls.
    int minCalls;  // copies asked of the kernel
  } cases[] = {
      {KernelCopy::Mode::real, 0, 1},
      {KernelCopy::Mode::refuse, EXDEV, 1},
      {KernelCopy::Mode::refuse, ENOSYS, 1},
      {KernelCopy::Mode::refuse, EINVAL, 1},
      {KernelCopy::Mode::refuse, EOPNOTSUPP, 1},
      {KernelCopy::Mode::someThenFail, EIO, 2},
      {KernelCopy::Mode::endsAtOnce, 0, 1},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << index);
    KernelCopy::mode = c.mode;
    KernelCopy::err = c.err;
    KernelCopy::calls = 0;
    std::string name = "p" + std::to_string(index++) + ".jpg";
    // The counters are shared by the whole process and keep what earlier tests added, so the
    // difference is what counts.
    std::uint64_t storedBefore = uploadCounters().stored.load();
    std::uint64_t bytesBefore = uploadCounters().bytes.load();
    ASSERT_TRUE(storeUpload(dir(), name, bodyPart()));
    EXPECT_GE(KernelCopy::calls, c.minCalls);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(test::readFile(dir() / name) == picture);
    EXPECT_EQ(uploadCounters().stored.load(), storedBefore + 1);
    EXPECT_EQ(uploadCounters().bytes.load(), bytesBefore + picture.size());
  }
  // Once refused, the kernel is not asked again for the same file.
  KernelCopy::mode = KernelCopy::Mode::refuse;
  KernelCopy::err = EXDEV;
  KernelCopy::calls = 0;
  ASSERT_TRUE(storeUpload(dir(), "again.jpg", bodyPart()));
  // One refused call serves the whole 3 MiB picture; the rest goes by read and write.
  EXPECT_EQ(KernelCopy::calls, 1);

  // An empty part makes an empty file.
  http::FilePart empty = bodyPart();
  // The offset still points at the picture, so reading on in spite of the zero size would give a
  // file with content.
  empty.size = 0;
  ASSERT_TRUE(storeUpload(dir(), "empty.jpg", empty));
  EXPECT_EQ(test::readFile(dir() / "empty.jpg"), "");
}

TEST_F(BodyPartStoreTest, FailuresNameTheirStepAsForOtherParts) {
  // Not open: nothing is created.
  http::FilePart closed = bodyPart();
  closed.file = std::make_shared<const base::FileDescriptor>(-1);
  auto r = storeUpload(dir(), "a.jpg", closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, StoreStep::open);
  // Descriptor -1 gives the system's text for a bad descriptor, and the message speaks of the
  // temporary file instead of the target.
  EXPECT_EQ(r.error().error.message, "open temporary file: Bad file descriptor");
  EXPECT_TRUE(test::listDir(dir()).empty());

  // The body file ends before the part: never a cut picture.
  for (KernelCopy::Mode mode : {KernelCopy::Mode::real, KernelCopy::Mode::refuse}) {
    KernelCopy::mode = mode;
    KernelCopy::err = EXDEV;
    http::FilePart cut = bodyPart();
    // After the picture the body holds just the tail, so this size asks for one byte more than the
    // file has.
    cut.size += tail.size() + 1;
    r = storeUpload(dir(), "b.jpg", cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, StoreStep::copy);
    // The kernel reports the early end by returning 0 and read does the same, so both ways must
    // arrive at this message.
    EXPECT_EQ(r.error().error.message, "read uploaded part: input/output error");
    EXPECT_TRUE(test::listDir(dir()).empty());
  }

  // A full disk: the same message whichever way the bytes were copied.
  for (KernelCopy::Mode mode : {KernelCopy::Mode::real, KernelCopy::Mode::refuse}) {
    KernelCopy::mode = mode;
    KernelCopy::err = ENOSYS;
    {
      test::FileSizeLimit full(100 << 10);
      r = storeUpload(dir(), "c.jpg", bodyPart());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, StoreStep::copy);
    EXPECT_EQ(r.error().error.message, "write " + (dir() / "c.jpg").native() + ": File too large");
    EXPECT_TRUE(test::listDir(dir()).empty());
  }

  // A file name the folder cannot hold, before any byte is copied.
  KernelCopy::mode = KernelCopy::Mode::real;
  KernelCopy::calls = 0;
  // The name is 304 bytes long, more than the 255 that common Linux file systems allow.
  r = storeUpload(dir(), std::string(300, 'n') + ".jpg", bodyPart());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, StoreStep::create);
  // No call at all shows that the target is created before the copy begins.
  EXPECT_EQ(KernelCopy::calls, 0);
}

TEST_F(BodyPartStoreTest, ChecksReadThePartNotTheBodyAroundIt) {
  http::FilePart part = bodyPart();
  // The limit itself is still accepted; one byte less refuses the same picture.
  EXPECT_FALSE(refusedImages({&part}, picture.size()));
  auto refused = refusedImages({&part}, picture.size() - 1);
  ASSERT_TRUE(refused);
  // 3 MiB and 17 bytes round to 3.0 MB.
  EXPECT_NE(refused->find("\"photo.jpg\" มีขนาด 3.0 MB"), std::string::npos) << *refused;
  // What the body holds before the part begins as no picture: the part is read from its offset.
  part.offset = 0;
  // The size is unchanged and within the limit, so the refusal can come only from the content,
  // which now starts with the boundary line.
  refused = refusedImages({&part}, picture.size());
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("ไม่ใช่รูปภาพ"), std::string::npos) << *refused;
}

// Hands out its bytes in pieces and, before each piece, notes what the folder shows.
class WatchingBuf : public std::streambuf {
 public:
  // No read area is set up, so the very first read already calls underflow and takes a listing.
  WatchingBuf(fs::path dir, std::size_t pieces) : dir_(std::move(dir)), left_(pieces), piece_(64 << 10, 'p') {}
  std::vector<std::vector<std::string>> seen;

 protected:
  int_type underflow() override {
    // The listing comes before the end check, so the moment after the last piece is recorded too:
    // 40 pieces give at least 41 listings.
    seen.push_back(test::listDir(dir_));
    if (left_ == 0) return traits_type::eof();
    --left_;
    // The same 64 KiB piece is offered again each time, so the content is uniform and the total
    // size is what counts.
    setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  fs::path dir_;
  std::size_t left_;
  std::string piece_;
};

TEST_F(StoreUploadTest, NoFileIsVisibleBeforeItIsComplete) {
  makeUploadDir(dir());
  WatchingBuf buf(dir(), 40);
  std::istream in(&buf);
  ASSERT_TRUE(storeUpload(dir(), "g.jpg", in));
  // Without this, an empty record would let the loop below pass with nothing checked.
  ASSERT_GT(buf.seen.size(), 2u);
  for (const auto& names : buf.seen)
    for (const std::string& name : names) EXPECT_TRUE(name.starts_with(".")) << name;  // hidden at most
  EXPECT_EQ(test::listDir(dir()), std::vector<std::string>{"g.jpg"});
  // 40 pieces of 64 KiB make 2,621,440 bytes.
  EXPECT_EQ(test::readFile(dir() / "g.jpg").size(), std::size_t{40} * (64 << 10));
}

}  // namespace
}  // namespace zarvo::content

namespace zarvo::content {
namespace {

// Builds a part held in memory. The size must be taken before bytes is moved away, because a
// moved-from string no longer has a known length.
http::FilePart partOf(std::string name, std::string bytes) {
  http::FilePart p;
  p.fieldName = "PN_IMAGES";
  p.fileName = std::move(name);
  p.size = bytes.size();
  p.memory = std::move(bytes);
  return p;
}

TEST(RefusedImages, NamesEveryFileThatIsNoPictureOrTooLarge) {
  const std::string jpeg = "\xff\xd8\xff\xe0";
  struct Case {
    // Pairs of file name and content, sent together as one request.
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t limit;
    // Each text must occur somewhere in the message; their order is not checked. A client path is
    // shown by its last element, so C:\docs\menu.pdf appears as "menu.pdf".
    std::vector<std::string> mentioned;  // empty: nothing refused
  } cases[] = {
      {{{"a.jpg", jpeg + "abc"}}, 100, {}},
      {{{"a.jpg", jpeg + std::string(96, 'x')}}, 100, {}},  // exactly the limit
      {{{"a.jpg", jpeg + std::string(97, 'x')}}, 100, {"\"a.jpg\"", "เกินขนาดสูงสุด"}},
      {{{"C:\\docs\\menu.pdf", "%PDF-1.7"}}, 100, {"\"menu.pdf\"", "ไม่ใช่รูปภาพ"}},
      {{{"ok.png", "\x89PNG\r\n\x1a\n"}, {"page.html", "<html>"}, {"big.jpg", jpeg + std::string(200, 'x')}},
       100,
       {"\"page.html\" ไม่ใช่รูปภาพ", "\"big.jpg\" มีขนาด", "ไม่ได้บันทึกข้อมูล"}},
      {{{"empty.jpg", ""}}, 100, {"\"empty.jpg\" ไม่ใช่รูปภาพ"}},
  };
  for (const Case& c : cases) {
    std::vector<http::FilePart> parts;
    for (const auto& [name, bytes] : c.files) parts.push_back(partOf(name, bytes));
    std::vector<const http::FilePart*> list;
    // Pointers are taken after the vector is complete, since growing it would move the parts and
    // leave the pointers dangling.
    for (const auto& p : parts) list.push_back(&p);
    auto refused = refusedImages(list, c.limit);
    if (c.mentioned.empty()) {
      // The text after << is evaluated when the check fails, that is, when refused does hold a
      // message.
      EXPECT_FALSE(refused) << *refused;
      continue;
    }
    ASSERT_TRUE(refused) << c.files.front().first;
    for (const std::string& text : c.mentioned) EXPECT_NE(refused->find(text), std::string::npos) << *refused;
    // A good picture is not named in the message, even when others in the same request are
    // refused.
    EXPECT_EQ(refused->find("ok.png"), std::string::npos) << *refused;
  }
}

TEST(RefusedImages, ReadsTheFirstBytesOfAPartOnDisk) {
  test::TempDir tmp;
  std::string path = (tmp.path / "part").native();
  test::writeFile(path, "GIF89a and more");
  http::FilePart gif = partOf("anim.gif", "");
  gif.memory.clear();
  // partOf was given no bytes and so set the size to 0; 15 is the length of the text written to
  // disk.
  gif.size = 15;
  gif.file = test::openFile(path);
  EXPECT_FALSE(refusedImages({&gif}, 100));
  // The signature is still good, so this refusal is for size alone: 15 is over 10.
  EXPECT_TRUE(refusedImages({&gif}, 10));
}

TEST(SizeText, AsTheBackOfficeWritesIt) {
  // Units are multiples of 1024. An exact 20 MiB shows no decimal, while 44,774,195 / 1,048,576
  // gives 42.7. Ten bytes show as 1 KB instead of 0.
  EXPECT_EQ(sizeText(20u << 20), "20 MB");
  EXPECT_EQ(sizeText(44'774'195), "42.7 MB");
  EXPECT_EQ(sizeText(350 * 1024), "350 KB");
  EXPECT_EQ(sizeText(10), "1 KB");
}

}  // namespace
}  // namespace zarvo::content
