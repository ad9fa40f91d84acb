#include "internal/transfer/large_upload.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/path.h"
#include "internal/transfer/s3_fixture.h"
#include "internal/transfer/test_files.h"

namespace transfer::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

std::string randomBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = rng();
    std::memcpy(&s[i], &v, 4);
  }
  return s;
}

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), in.gcount());
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Feed, audit and progress of one run, recorded; the temporary folder and Desktop are
// inside a fresh directory.
struct Recorder {
  TempDir dir;
  LargeUploadEnv env;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> feed;
  std::vector<std::string> audit;
  std::vector<proto::Msg> progress;
  std::function<void(const proto::Msg&)> onProgress;

  Recorder() {
    fs::create_directories(dir / "tmp");
    env.tmpDir = dir / "tmp";
    env.desktopDir = [this]() -> base::Result<std::string> { return dir / "Desktop"; };
    env.feed = [this](std::string t, std::string d) {
      std::lock_guard g(mu);
      feed.emplace_back(std::move(t), std::move(d));
    };
    env.audit = [this](std::string l) {
      std::lock_guard g(mu);
      audit.push_back(std::move(l));
      return true;
    };
    env.send = [this](const proto::Msg& m) {
      {
        std::lock_guard g(mu);
        progress.push_back(m);
      }
      if (onProgress) onProgress(m);
    };
  }
  std::vector<proto::Msg> progressOf(const std::string& phase) {
    std::lock_guard g(mu);
    std::vector<proto::Msg> out;
    for (const auto& m : progress) {
      if (m.phase == phase) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> files(const std::string& sub) {
    std::vector<std::string> out;
    if (!fs::exists(dir / sub)) return out;
    for (const auto& e : fs::directory_iterator(dir / sub)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::vector<proto::PresignedPart> presigned(const std::vector<std::string>& urls) {
  std::vector<proto::PresignedPart> parts;
  for (size_t i = 0; i < urls.size(); ++i) parts.push_back({static_cast<int64_t>(i + 1), urls[i]});
  return parts;
}

// ---- pieces

TEST(LargeUploadPaths, CleanAndStem) {
  struct Case {
    const char* in;
    const char* clean;
    const char* stem;
  } cases[] = {
      {"/x/..", "/", "database"},   {"/", "/", "database"},         {"..", "..", "database"},
      {".", ".", "database"},       {"a//b/./c/", "a/b/c", "c"},    {"/home/u/Base/", "/home/u/Base", "Base"},
      {"../../x", "../../x", "x"},  {"/a/b/../../..", "/", "database"}, {"base\\", "base\\", "base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::cleanPath(c.in), c.clean);
    EXPECT_EQ(archiveStem(base::cleanPath(c.in)), c.stem);
  }
}

TEST(LargeUploadParts, TheSetMustCoverTheFileExactlyOnce) {
  auto parts = [](std::vector<int64_t> numbers, std::string url = "http://h/p") {
    std::vector<proto::PresignedPart> out;
    for (auto n : numbers) out.push_back({n, url});
    return out;
  };
  const int64_t size = 40 * kMiB;
  struct Case {
    const char* name;
    std::vector<proto::PresignedPart> parts;
    int64_t partSize, size;
    std::string error;  // "" = accepted
  } cases[] = {
      {"three parts of 16 MiB", parts({3, 1, 2}), 0, size, ""},
      {"one part for all", parts({1}), 100 * kMiB, size, ""},
      {"part beyond the end", parts({1, 2, 3, 4}), 16 * kMiB, size, "часть 4 выходит за пределы файла"},
      {"empty file", parts({1}), 0, 0, "часть 1 выходит за пределы файла"},
      {"part zero", parts({0, 1, 2}), 0, size, "некорректный номер части 0"},
      {"negative part", parts({-5}), 0, size, "некорректный номер части -5"},
      {"offset overflow", parts({INT64_MAX}), 16 * kMiB, size, fmt::format("часть {} выходит за пределы файла", INT64_MAX)},
      {"missing part", parts({1, 3}), 0, size, "набор частей не покрывает файл: передано 2, нужно 3"},
      {"duplicate part", parts({1, 2, 2}), 0, size, "набор частей не покрывает файл: передано 3, нужно 3"},
      {"file URL", parts({1}, "file:///etc/passwd"), 0, 10,
       "часть 1: адрес для выгрузки должен начинаться с http:// или https://"},
      {"ftp URL", parts({1}, "ftp://h/x"), 0, 10, "часть 1: адрес для выгрузки должен начинаться с http:// или https://"},
      {"HTTPS in capitals", parts({1}, "HTTPS://h/x"), 0, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = checkPartSet(c.parts, c.partSize, c.size);
    EXPECT_EQ(st ? std::string{} : st.error().text(), c.error);
  }
}

TEST(LargeUploadProgress, ForcedFirstAndLastAtMostOnePerInterval) {
  Recorder r;
  base::FakeClock clock;
  r.env.clock = &clock;
  ProgressEmitter p(r.env, "t1", "uploading", 1000, 3);
  p.offer(true);
  p.add(100);
  clock.advance(50ms);
  p.offer();  // within 1.5 s of the first: dropped
  clock.advance(1450ms);
  p.offer();  // 1.5 s: sent
  p.add(400);
  p.offer();
  p.partDone();
  p.offer(true);
  auto msgs = r.progressOf("uploading");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].type, "large_upload_progress");
  EXPECT_EQ(msgs[0].transferId, "t1");
  EXPECT_EQ(msgs[0].bytesDone, 0);
  EXPECT_EQ(msgs[0].speedBps, 0);
  EXPECT_EQ(msgs[1].bytesDone, 100);
  EXPECT_DOUBLE_EQ(msgs[1].speedBps, 100 / 1.5);
  EXPECT_EQ(msgs[2].bytesDone, 500);
  EXPECT_EQ(msgs[2].partsDone, 1);
  EXPECT_EQ(msgs[2].partsTotal, 3);
  EXPECT_EQ(msgs[2].bytesTotal, 1000);
}

TEST(LargeUploadWalk, TotalsSkipLogFoldersLinksAndSpecialFiles) {
  TempDir d;
  fs::create_directories(d / "Base/data/deep");
  fs::create_directories(d / "Base/1Cv8Log");
  fs::create_directories(d / "Base/sub/1CV8FTXT");
  writeFile(d / "Base/data/x.bin", std::string(1000, 'x'));
  writeFile(d / "Base/data/deep/y.bin", std::string(24, 'y'));
  writeFile(d / "Base/1Cv8Log/log.lgf", std::string(5000, 'l'));
  writeFile(d / "Base/sub/1CV8FTXT/idx", std::string(7000, 'i'));
  writeFile(d / "outside.bin", std::string(100000, 'o'));
  fs::create_symlink(d / "outside.bin", d / "Base/link.bin");
  fs::create_directory_symlink(d / "Base/data", d / "Base/linkdir");
  ASSERT_EQ(::mkfifo((d / "Base/fifo").c_str(), 0600), 0);
  EXPECT_EQ(computeSourceTotalBytes(d / "Base").value(), 1024);
  EXPECT_EQ(computeSourceTotalBytes(d / "outside.bin").value(), 100000);
  EXPECT_FALSE(computeSourceTotalBytes(d / "missing"));
}

// ---- the command's steps and refusals (no network)

TEST(LargeUploadCommand, RefusalsAndSimpleSteps) {
  Recorder r;
  writeFile(r.dir / "file.bin", "12345");
  auto run = [&](std::string action, std::string source, bool compress = false) {
    proto::Msg m;
    m.type = "large_upload";
    m.action = std::move(action);
    m.sourcePath = std::move(source);
    m.compress = compress;
    return handleLargeUpload(base::Context::background(), m, r.env);
  };
  auto error = [](const base::Result<json::object>& res) { return res ? std::string("ok") : res.error().text(); };

  EXPECT_EQ(error(run("", "  ")), "не указан путь к файлу или папке (sourcePath)");
  EXPECT_EQ(error(run("prepare", "")), "не указан путь к файлу или папке (sourcePath)");
  EXPECT_EQ(error(run(" UPLOAD ", "")), "не указан путь к архиву (sourcePath)");
  EXPECT_EQ(error(run("Finish", "/x")),
            "неизвестное действие large_upload \"finish\" (ожидается prepare, upload или cleanup)");
  EXPECT_EQ(error(run("", r.dir / "nope")), "файл или папка не найдены: stat " + (r.dir / "nope") +
                                                ": No such file or directory");
  EXPECT_EQ(error(run("upload", r.dir / "file.bin")), "не переданы presigned URLs для частей");
  auto none = run("cleanup", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto prep = run("prepare", r.dir / "file.bin");
  ASSERT_TRUE(prep) << prep.error().text();
  EXPECT_EQ(*prep, (json::object{{"archivePath", r.dir / "file.bin"}, {"sizeBytes", 5}, {"filename", "file.bin"},
                                 {"tempCreated", false}}));
  EXPECT_TRUE(r.files("tmp").empty());

  std::lock_guard g(r.mu);
  EXPECT_EQ(r.feed.back(), (std::pair<std::string, std::string>{"Подготовка выгрузки базы: file.bin",
                                                                 "large_upload prepare: " + (r.dir / "file.bin")}));
  EXPECT_EQ(r.audit.back(), "large_upload prepare: " + (r.dir / "file.bin") + " (compress=false)");
}

TEST(LargeUploadCommand, CleanupMovesOnlyTheAgentsOwnArchives) {
  Recorder r;
  proto::Msg m;
  m.type = "large_upload";
  m.action = "cleanup";
  // Someone else's file, named like an archive but elsewhere, and a real one of ours.
  fs::create_directories(r.dir / "Documents");
  writeFile(r.dir / "Documents/mm-export-Base-1.zip", "mine");
  m.sourcePath = r.dir / "Documents/mm-export-Base-1.zip";
  auto res = handleLargeUpload(base::Context::background(), m, r.env);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->empty());
  EXPECT_TRUE(fs::exists(r.dir / "Documents/mm-export-Base-1.zip"));
  EXPECT_NE(r.audit.back().find("не временный архив агента"), std::string::npos);

  m.sourcePath = r.dir / "tmp/../Documents/mm-export-Base-1.zip";  // a way out of the folder
  ASSERT_TRUE(handleLargeUpload(base::Context::background(), m, r.env));
  EXPECT_TRUE(fs::exists(r.dir / "Documents/mm-export-Base-1.zip"));

  fs::create_directories(r.dir / "Desktop/Удалить");
  writeFile(r.dir / "Desktop/Удалить/mm-export-Base-7.zip", "older");
  writeFile(r.dir / "tmp/mm-export-Base-7.zip", "archive");
  m.sourcePath = r.dir / "tmp/mm-export-Base-7.zip";
  res = handleLargeUpload(base::Context::background(), m, r.env);
  ASSERT_TRUE(res) << res.error().text();
  const std::string moved = r.dir / "Desktop/Удалить/mm-export-Base-7 (1).zip";
  EXPECT_EQ(*res, (json::object{{"movedTo", moved}}));
  EXPECT_EQ(r.audit.back(), "large_upload cleanup: временный архив перенесён в " + moved);
  EXPECT_FALSE(fs::exists(r.dir / "tmp/mm-export-Base-7.zip"));
}

TEST(LargeUploadMove, CopiesAcrossFileSystems) {
  Recorder r;
  // /dev/shm is a file system of its own where it exists: a rename into it fails with EXDEV.
  struct stat a, b;
  if (::stat("/dev/shm", &a) != 0 || ::stat(r.dir.operator/("").c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  TempDir* shm = nullptr;
  std::string desk = "/dev/shm/large-upload-desk-" + std::to_string(::getpid());
  r.env.desktopDir = [&]() -> base::Result<std::string> { return desk; };
  writeFile(r.dir / "tmp/mm-export-x-1.zip", "zipdata");
  auto moved = moveToDesktopDeleteFolder(r.dir / "tmp/mm-export-x-1.zip", r.env);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, desk + "/Удалить/mm-export-x-1.zip");
  std::ifstream in(*moved);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "zipdata");
  EXPECT_FALSE(fs::exists(r.dir / "tmp/mm-export-x-1.zip"));
  struct stat st;
  ASSERT_EQ(::stat(moved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(desk);
  (void)shm;
  EXPECT_EQ(moveToDesktopDeleteFolder(r.dir / "tmp/gone.zip", r.env).value(), "");
  EXPECT_EQ(moveToDesktopDeleteFolder("  ", r.env).value(), "");
}

// ---- packing, read back by Python's zipfile

// Debian's python3 lists an archive: [name, size, compress_type, (y, m, d, h, mi, s), mode, flag_bits, zip64].
constexpr const char* kListZip = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps([[i.filename, i.file_size, i.compress_type, list(i.date_time), i.external_attr >> 16,
                       i.flag_bits, i.file_size > 0xFFFFFFFF or i.header_offset > 0xFFFFFFFF] for i in z.infolist()]))
    if len(sys.argv) > 2: print(json.dumps(z.testzip()))
)";

json::array listZip(const std::string& archive, bool test = false) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kListZip, archive};
  if (test) argv.push_back("test");
  std::string err;
  auto out = runCapture(argv, &err);
  EXPECT_TRUE(out) << err;
  if (!out) return {};
  if (test) {
    EXPECT_NE(out->find("\nnull"), std::string::npos) << *out;
  }
  return json::parse(out->substr(0, out->find('\n'))).as_array();
}

void setMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ::utimes(path.c_str(), tv);
}

TEST(LargeUploadPack, FolderEntriesNamesTimesModesAndSkippedFolders) {
  Recorder r;
  const std::string base = r.dir / "src/Base";
  fs::create_directories(base + "/data");
  fs::create_directories(base + "/1Cv8Log");
  fs::create_directories(base + "/empty");
  writeFile(base + "/data/x.bin", randomBytes(300000));
  writeFile(base + "/1Cv8Log/a.lgf", "log");
  writeFile(base + "/Отчёт.txt", std::string(5000, 'a'));
  writeFile(r.dir / "secret.txt", "outside the source");
  fs::create_symlink(r.dir / "secret.txt", base + "/link.txt");
  fs::create_directory_symlink(r.dir / "src", base + "/loop");
  ::chmod((base + "/data/x.bin").c_str(), 0751);
  const time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  setMtime(base + "/data/x.bin", when);

  const time_t before = std::time(nullptr);
  auto a = compressToTempZip(base::Context::background(), "t-pack", base, r.env);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->filename, "Base.zip");
  std::smatch match;
  const std::string name = fs::path(a->path).filename().string();
  ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(mm-export-Base-(\d+)\.zip)"))) << name;
  EXPECT_GE(std::stoll(match[1]), before);
  EXPECT_EQ(fs::path(a->path).parent_path(), fs::path(r.dir / "tmp"));
  struct stat st;
  ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(a->size, st.st_size);

  json::array entries = listZip(a->path, true);
  ASSERT_EQ(entries.size(), 2u) << json::serialize(entries);
  EXPECT_EQ(entries[0].at(0), "Base/data/x.bin");
  EXPECT_EQ(entries[0].at(1), 300000);
  EXPECT_EQ(entries[0].at(2), 8);  // Deflate
  struct tm local;
  ::localtime_r(&when, &local);
  EXPECT_EQ(entries[0].at(3), (json::array{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                           local.tm_min, local.tm_sec & ~1}));
  EXPECT_EQ(entries[0].at(4).as_int64() & 07777, 0751);
  EXPECT_EQ(entries[1].at(0), "Base/Отчёт.txt");
  EXPECT_EQ(entries[1].at(5).as_int64() & 0x800, 0x800);  // UTF-8 flag

  auto p = r.progressOf("compressing");
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.front().bytesDone, 0);
  EXPECT_EQ(p.front().bytesTotal, 305000);
  EXPECT_EQ(p.back().bytesDone, 305000);
  EXPECT_EQ(p.back().transferId, "t-pack");
}

TEST(LargeUploadPack, SingleFileAndEmptyFolder) {
  Recorder r;
  writeFile(r.dir / "one.txt", "hello hello hello");
  auto a = compressToTempZip(base::Context::background(), "", r.dir / "one.txt", r.env);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->filename, "one.txt.zip");
  json::array entries = listZip(a->path, true);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at(0), "one.txt");

  fs::create_directories(r.dir / "Empty/inner");
  auto e = compressToTempZip(base::Context::background(), "", r.dir / "Empty", r.env);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(listZip(e->path).size(), 0u);  // a valid archive without entries, not a missing file
  EXPECT_TRUE(fs::exists(e->path));
}

TEST(LargeUploadPack, CancelStopsBetweenReadsAndMovesTheArchiveAway) {
  Recorder r;
  fs::create_directories(r.dir / "Big");
  writeFile(r.dir / "Big/a.bin", randomBytes(8 * kMiB));
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  r.onProgress = [&, cancel = cancel](const proto::Msg& m) {
    if (m.bytesDone > 0) cancel();
  };
  base::FakeClock clock;  // every offer after 1.5 s is sent: the first read cancels
  r.env.clock = &clock;
  std::thread ticker([&] {
    for (int i = 0; i < 200 && !ctx->done(); ++i) {
      clock.advance(2s);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto a = compressToTempZip(ctx, "", r.dir / "Big", r.env);
  cancel();
  ticker.join();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "context canceled");
  EXPECT_TRUE(r.files("tmp").empty());
  auto moved = r.files("Desktop/Удалить");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].starts_with("mm-export-Big-"));
}

TEST(LargeUploadPack, UnreadableFileStopsThePacking) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Recorder r;
  fs::create_directories(r.dir / "B");
  writeFile(r.dir / "B/locked", "x");
  ::chmod((r.dir / "B/locked").c_str(), 0);
  auto a = compressToTempZip(base::Context::background(), "", r.dir / "B", r.env);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "open " + (r.dir / "B/locked") + ": Permission denied");
}

TEST(LargeUploadPack, Zip64EntryAboveFourGiB) {
  Recorder r;
  constexpr int64_t kHuge = (4LL << 30) + kMiB;
  struct statvfs vfs;
  if (::statvfs((r.dir / "tmp").c_str(), &vfs) != 0 || vfs.f_bavail * vfs.f_frsize < 512 * kMiB) {
    GTEST_SKIP() << "not enough disk";
  }
  fs::create_directories(r.dir / "Huge");
  {
    base::UniqueFd fd(::open((r.dir / "Huge/sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(::ftruncate(fd.get(), kHuge), 0);  // sparse: no disk used
    ASSERT_EQ(::pwrite(fd.get(), "end", 3, kHuge - 3), 3);
  }
  auto a = compressToTempZip(base::Context::background(), "", r.dir / "Huge", r.env);
  ASSERT_TRUE(a) << a.error().text();
  json::array entries = listZip(a->path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at(1), kHuge);
  EXPECT_EQ(entries[0].at(6), true);
  // The end of the data, read back by the independent reader.
  auto tail = runCapture({"/usr/bin/python3", "-c",
                          "import sys, zipfile\nf = zipfile.ZipFile(sys.argv[1]).open('Huge/sparse.bin')\n"
                          "f.seek(" + std::to_string(kHuge - 3) + ")\nprint(f.read().decode())",
                          a->path});
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "end\n");
}

// ---- uploads to a real S3-compatible server

class LargeUploadS3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s3_ = new S3Fixture(); }
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
  }
  void SetUp() override {
    if (!s3_->available()) GTEST_SKIP() << "local S3 server unavailable: " << s3_->why();
    s3_->fault("none", 0);
  }
  // Completes the upload and compares the stored object with the file.
  void expectStored(const std::string& key, const S3Fixture::Upload& up, const std::vector<UploadedPart>& parts,
                    const std::string& file) {
    json::array list;
    for (const auto& p : parts) list.push_back(json::object{{"part_number", p.partNumber}, {"etag", p.etag}});
    auto done = s3_->control("complete", {{"key", key}, {"uploadId", up.uploadId}, {"parts", list}});
    ASSERT_TRUE(done.as_object().contains("ok")) << json::serialize(done);
    auto obj = s3_->control("object", {{"key", key}});
    EXPECT_EQ(obj.at("size").as_int64(), static_cast<int64_t>(fs::file_size(file)));
    EXPECT_EQ(json::value_to<std::string>(obj.at("sha256")), sha256File(file));
  }
  json::array putLog() {
    json::array puts;
    const json::value log = s3_->control("log");
    for (const auto& e : log.as_array()) {
      if (e.at("method") == "PUT") puts.push_back(e);
    }
    return puts;
  }
  static S3Fixture* s3_;
};
S3Fixture* LargeUploadS3::s3_ = nullptr;

TEST_F(LargeUploadS3, FortyMiBInThreePartsEqualsTheSource) {
  Recorder r;
  writeFile(r.dir / "db.bin", randomBytes(40 * kMiB, 7));
  // Proxies named by the environment are never used.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto up = s3_->create("forty", 3);
  ASSERT_EQ(up.urls.size(), 3u);
  auto parts = presigned(up.urls);
  std::swap(parts[0], parts[2]);  // request order is not part order
  const size_t before = putLog().size();
  auto res = uploadFilePartsToS3(base::Context::background(), "t40", r.dir / "db.bin", 0, parts, 0, r.env);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->size, 40 * kMiB);
  ASSERT_EQ(res->parts.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(res->parts[i].partNumber, i + 1);
    EXPECT_TRUE(std::regex_match(res->parts[i].etag, std::regex(R"("[0-9a-f]{32}")"))) << res->parts[i].etag;
  }
  expectStored("forty", up, res->parts, r.dir / "db.bin");

  json::array puts = putLog();
  ASSERT_EQ(puts.size() - before, 3u);
  std::vector<int64_t> lengths;
  for (size_t i = before; i < puts.size(); ++i) {
    lengths.push_back(puts[i].at("contentLength").as_int64());
    // Nothing but the body's length (and the Host) goes with a part.
    EXPECT_EQ(puts[i].at("headers"), (json::array{"content-length", "host"}));
  }
  std::sort(lengths.begin(), lengths.end());
  EXPECT_EQ(lengths, (std::vector<int64_t>{8 * kMiB, 16 * kMiB, 16 * kMiB}));

  auto p = r.progressOf("uploading");
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.front().bytesDone, 0);
  EXPECT_EQ(p.back().bytesDone, 40 * kMiB);
  EXPECT_EQ(p.back().partsDone, 3);
  EXPECT_EQ(p.back().partsTotal, 3);
}

TEST_F(LargeUploadS3, ManyPartsReuseTheWorkersConnections) {
  Recorder r;
  writeFile(r.dir / "f.bin", randomBytes(6 * kMiB + 5, 3));
  auto up = s3_->create("many", 25);
  const size_t before = putLog().size();
  auto res = uploadFilePartsToS3(base::Context::background(), "", r.dir / "f.bin", 256 * 1024, presigned(up.urls),
                                 40, r.env);
  ASSERT_TRUE(res) << res.error().text();
  expectStored("many", up, res->parts, r.dir / "f.bin");
  json::array puts = putLog();
  std::set<int64_t> connections;
  for (size_t i = before; i < puts.size(); ++i) connections.insert(puts[i].at("remotePort").as_int64());
  EXPECT_LE(connections.size(), kMaxPartWorkers);
  EXPECT_EQ(r.progressOf("uploading").back().partsTotal, 40);
}

TEST_F(LargeUploadS3, FolderPackedUploadedAndMovedAway) {
  Recorder r;
  fs::create_directories(r.dir / "src/Base/data");
  fs::create_directories(r.dir / "src/Base/1Cv8Log");
  writeFile(r.dir / "src/Base/data/x.bin", randomBytes(3 * kMiB, 9));
  writeFile(r.dir / "src/Base/1Cv8Log/skip.lgf", "skip");
  auto up = s3_->create("folder", 1);
  proto::Msg m;
  m.type = "large_upload";
  m.sourcePath = r.dir / "src/Base/";
  m.transferId = "tf";
  m.presignedParts = presigned(up.urls);
  auto res = handleLargeUpload(base::Context::background(), m, r.env);
  ASSERT_TRUE(res) << res.error().text();
  const std::string moved = json::value_to<std::string>(res->at("movedTo"));
  EXPECT_TRUE(moved.starts_with(r.dir / "Desktop/Удалить/mm-export-Base-")) << moved;
  EXPECT_TRUE(r.files("tmp").empty());
  EXPECT_EQ(res->at("sizeBytes").as_int64(), static_cast<int64_t>(fs::file_size(moved)));
  std::vector<UploadedPart> parts{{1, json::value_to<std::string>(res->at("parts").at(0).at("etag"))}};
  EXPECT_EQ(res->at("parts").at(0).at("part_number"), 1);
  expectStored("folder", up, parts, moved);
  json::array entries = listZip(moved);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at(0), "Base/data/x.bin");

  EXPECT_EQ(r.feed.at(0), (std::pair<std::string, std::string>{"Выгрузка базы: Base", "large_upload: " + (r.dir / "src/Base")}));
  EXPECT_EQ(r.audit.at(0), "large_upload: " + (r.dir / "src/Base") + " (compress=false, parts=1)");
  EXPECT_FALSE(r.progressOf("compressing").empty());
  EXPECT_FALSE(r.progressOf("uploading").empty());
}

// Runs an upload on a thread while the test drives the fake clock through its retry waits.
struct RetryRun {
  base::FakeClock clock;
  std::vector<base::Duration> waits;
  base::Result<UploadResult> result = base::fail("not run");

  void run(Recorder& r, const std::string& file, const std::vector<proto::PresignedPart>& parts,
           const base::Ctx& ctx = base::Context::background()) {
    r.env.clock = &clock;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = uploadFilePartsToS3(ctx, "tr", file, 0, parts, 0, r.env);
      done = true;
    });
    // Each wait, once it has begun, is advanced through exactly once.
    size_t seen = 0;
    while (!done) {
      auto all = clock.waits();
      if (all.size() > seen && clock.sleepers() > 0) {
        seen = all.size();
        waits.push_back(all.back());
        clock.advance(all.back());
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    t.join();
  }
};

TEST_F(LargeUploadS3, FiveHundredFourTimesThenSuccessAfterOneTwoFourEightSeconds) {
  Recorder r;
  writeFile(r.dir / "f.bin", randomBytes(3 * kMiB, 5));
  auto up = s3_->create("retry", 1);
  s3_->fault("status", 4, 500);
  RetryRun run;
  run.run(r, r.dir / "f.bin", presigned(up.urls));
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.waits, (std::vector<base::Duration>{1s, 2s, 4s, 8s}));
  expectStored("retry", up, run.result->parts, r.dir / "f.bin");
  // A failed attempt's bytes are taken back: the count never exceeds the file.
  for (const auto& m : r.progressOf("uploading")) EXPECT_LE(m.bytesDone, 3 * kMiB);
  EXPECT_GE(r.progressOf("uploading").size(), 3u);
}

TEST_F(LargeUploadS3, FiveFailuresGiveTheLastError) {
  Recorder r;
  writeFile(r.dir / "f.bin", "0123456789");
  auto up = s3_->create("fail", 1);
  s3_->fault("status", 5, 503);
  RetryRun run;
  run.run(r, r.dir / "f.bin", presigned(up.urls));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text(), "часть 1: S3 вернул HTTP 503");
  EXPECT_EQ(run.waits.size(), 4u);
}

TEST_F(LargeUploadS3, DroppedConnectionIsRetried) {
  Recorder r;
  writeFile(r.dir / "f.bin", randomBytes(2 * kMiB, 11));
  auto up = s3_->create("drop", 1);
  s3_->fault("drop", 1);
  RetryRun run;
  run.run(r, r.dir / "f.bin", presigned(up.urls));
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.waits, (std::vector<base::Duration>{1s}));
  expectStored("drop", up, run.result->parts, r.dir / "f.bin");
}

TEST_F(LargeUploadS3, MissingETagAndRedirects) {
  Recorder r;
  writeFile(r.dir / "f.bin", "abc");
  auto up = s3_->create("noetag", 1);
  s3_->fault("noetag", 1);
  auto res = uploadFilePartsToS3(base::Context::background(), "", r.dir / "f.bin", 0, presigned(up.urls), 0, r.env);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->parts.at(0).etag, "\"part-1\"");

  // A redirect is an answer like any other, never followed.
  s3_->fault("redirect", 5);
  const size_t before = putLog().size();
  RetryRun run;
  run.run(r, r.dir / "f.bin", presigned(up.urls));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text(), "часть 1: S3 вернул HTTP 307");
  EXPECT_EQ(putLog().size() - before, 5u);
}

TEST_F(LargeUploadS3, CancelStopsAPartInFlight) {
  Recorder r;
  writeFile(r.dir / "f.bin", randomBytes(32 * kMiB, 13));
  auto up = s3_->create("stall", 1);
  s3_->fault("stall", 1);
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::thread canceller([&, cancel = cancel] {
    // Once the proxy holds the part (bytes sent, nothing answered), cancel.
    for (int i = 0; i < 500; ++i) {
      auto log = s3_->control("log").as_array();
      if (!log.empty() && log.back().at("fault") == "stall") break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto res = uploadFilePartsToS3(ctx, "", r.dir / "f.bin", 32 * kMiB, presigned(up.urls), 0, r.env);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "context canceled");
}

}  // namespace
}  // namespace transfer::testing
