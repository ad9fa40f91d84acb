// The package download: streaming, caps, size and hash checks, the re-read from disk, and
// progress reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/updater/internal.h"
#include "internal/updater/test_support.h"

namespace updater {
namespace {

using testing::exists;
using testing::TempDir;

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testing::TestKeys();
    root_ = new TempDir();
    server_ = new testing::TestServer(*keys_, root_->path());
    payload_ = std::string(300000, '\0');
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 7 + i / 1000);
    testing::writeFile(*root_ / "pkg.zip", payload_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
    delete keys_;
  }
  Manifest manifest(const std::string& path, int64_t size = 0) const {
    Manifest m;
    m.URL = server_->url(path);
    m.SHA256 = testing::sha256Hex(payload_);
    m.Size = size;
    return m;
  }
  base::Status download(const Manifest& m, const ProgressFunc& onProgress = {},
                        const base::Ctx& ctx = base::Context::background()) {
    Settings s = testing::testSettings(*keys_);
    return downloadAndVerifyWithProgress(ctx, defaultHTTPClient(kDownloadTimeout, s), m, dest_, onProgress,
                                         s);
  }
  TempDir work_;
  const std::string dest_ = work_ / "update.zip";
  static testing::TestKeys* keys_;
  static TempDir* root_;
  static testing::TestServer* server_;
  static std::string payload_;
};
testing::TestKeys* DownloadTest::keys_ = nullptr;
TempDir* DownloadTest::root_ = nullptr;
testing::TestServer* DownloadTest::server_ = nullptr;
std::string DownloadTest::payload_;

TEST_F(DownloadTest, StreamsAndReports) {
  const int64_t n = static_cast<int64_t>(payload_.size());
  struct Case {
    const char* path;
    int64_t size;
    int64_t wantTotal;
  } cases[] = {
      {"files/pkg.zip", 0, n},  // the stated length
      {"files/pkg.zip", n, n},
      {"nolength/pkg.zip", n, n},  // no length from the server: the manifest's size
      {"nolength/pkg.zip", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    std::vector<ProgressEvent> events;
    ::unlink(dest_.c_str());
    auto st = download(manifest(c.path, c.size), [&](const ProgressEvent& e) { events.push_back(e); });
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(testing::readFile(dest_), payload_);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().Phase, "downloading");
    EXPECT_EQ(events.front().Downloaded, 0);
    EXPECT_EQ(events.front().Total, c.wantTotal);
    EXPECT_EQ(events.back().Phase, "verifying");
    EXPECT_EQ(events.back().Downloaded, n);
    EXPECT_EQ(events.back().Total, c.wantTotal < 1 ? n : c.wantTotal);
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].Phase, "downloading");
      EXPECT_GT(events[i].Downloaded, events[i - 1].Downloaded);
    }
  }
}

TEST_F(DownloadTest, Refusals) {
  Manifest wrongHash = manifest("files/pkg.zip");
  wrongHash.SHA256 = std::string(60, '0') + "ABCD";
  const std::string got = testing::sha256Hex(payload_).substr(0, 12);
  struct Case {
    const char* name;
    Manifest m;
    std::string err;
    bool fileCreated;
  } cases[] = {
      {"hash", wrongHash,
       "контрольная сумма SHA-256 не совпадает (ожидалось 000000000000, получено " + got + ")", true},
      {"size", manifest("files/pkg.zip", 299999),
       "размер файла обновления не совпадает (ожидалось 299999, получено 300000)", true},
      {"status", manifest("status/403"), "сервер вернул статус 403 при скачивании", false},
      {"missing", manifest("files/none.zip"), "сервер вернул статус 404 при скачивании", false},
      {"redirect", manifest("away/files/pkg.zip"),
       "не удалось скачать обновление: перенаправление отклонено: недоверенный хост обновлений \"127.0.0.1\" "
       "(разрешён только localhost)",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dest_.c_str());
    auto st = download(c.m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
    EXPECT_FALSE(exists(dest_));
  }
  // Manifest fields are validated before anything is requested.
  Manifest m = manifest("files/pkg.zip");
  m.URL = "http://localhost/p";
  EXPECT_EQ(download(m).error().text(), "разрешены только HTTPS-ссылки (получено \"http\")");
  m = manifest("files/pkg.zip");
  m.SHA256 = "12";
  EXPECT_EQ(download(m).error().text(), "некорректная длина SHA-256");
}

TEST_F(DownloadTest, ExistingDestinationIsNeitherUsedNorRemoved) {
  testing::writeFile(dest_, "someone else's");
  auto st = download(manifest("files/pkg.zip"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("не удалось создать временный файл: ")) << st.error().text();
  EXPECT_EQ(testing::readFile(dest_), "someone else's");
  // Nor is a link followed.
  ::unlink(dest_.c_str());
  ASSERT_EQ(::symlink((work_ / "target").c_str(), dest_.c_str()), 0);
  EXPECT_FALSE(download(manifest("files/pkg.zip")));
  EXPECT_FALSE(exists(work_ / "target"));
}

TEST_F(DownloadTest, CancelMidBodyRemovesTheFile) {
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  bool started = false;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  Manifest m = manifest("stall");
  auto st = download(
      m, [&](const ProgressEvent&) { started = true; }, ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ошибка загрузки обновления: context canceled");
  EXPECT_TRUE(started);
  EXPECT_FALSE(exists(dest_));
}

// The 100 MiB cap, both when the server states the length and when it does not.
TEST_F(DownloadTest, SizeCap) {
  for (int64_t size : {kMaxPackageBytes, kMaxPackageBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string name = "cap" + std::to_string(size);
    {
      // Sparse: a hundred megabytes of zeros cost nothing on disk.
      int fd = ::open((*root_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, size), 0);
      ::close(fd);
    }
    const std::string zeros = testing::sha256Hex(std::string(static_cast<size_t>(size), '\0'));
    for (const char* prefix : {"files/", "nolength/"}) {
      SCOPED_TRACE(prefix);
      ::unlink(dest_.c_str());
      Manifest m = manifest(std::string(prefix) + name);
      m.SHA256 = zeros;
      auto st = download(m);
      if (size <= kMaxPackageBytes) {
        EXPECT_TRUE(st) << st.error().text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "файл обновления превышает допустимый размер (100 МБ)");
        EXPECT_FALSE(exists(dest_));
      }
    }
    ::unlink((*root_ / name).c_str());
  }
}

TEST(VerifyFileSHA256, FromDisk) {
  TempDir dir;
  const std::string file = dir / "f";
  testing::writeFile(file, "package");
  const std::string sum = testing::sha256Hex("package");
  EXPECT_TRUE(verifyFileSHA256(file, sum, 0));
  EXPECT_TRUE(verifyFileSHA256(file, " " + sum, 7));
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    std::string sha;
    int64_t size;
    std::string err;  // prefix
  } cases[] = {
      {file, sum, 8, "размер файла обновления на диске не совпадает (ожидалось 8, получено 7)"},
      {file, std::string(64, 'f'), 0,
       "контрольная сумма SHA-256 файла на диске не совпадает (ожидалось ffffffffffff, получено " +
           sum.substr(0, 12) + ")"},
      {file, "xyz", 0, "некорректная длина SHA-256"},
      {dir / "none", sum, 0, "не удалось перечитать файл обновления с диска: "},
      {dir / "link", sum, 0, "не удалось перечитать файл обновления с диска: "},
      {dir.path(), sum, 0, "файл обновления не является обычным файлом"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.err);
    auto st = verifyFileSHA256(c.path, c.sha, c.size);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.err)) << st.error().text();
  }
}

TEST(ProgressWriter, AtMostOnePer64KiBOr50ms) {
  base::FakeClock clock;
  std::vector<ProgressEvent> events;
  progressWriter w(
      1000000, [&](const ProgressEvent& e) { events.push_back(e); }, clock);
  const std::string k32(32768, 'x');
  w.Write(k32);
  w.Write(k32);  // 65,536 bytes since the last report: more than 65,535
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Downloaded, 65536);
  EXPECT_EQ(events[0].Total, 1000000);
  w.Write(std::string(65535, 'x'));  // 65,535 more: not yet
  EXPECT_EQ(events.size(), 1u);
  clock.advance(std::chrono::milliseconds(50));  // more than 49,999,999 ns
  w.Write("y");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Downloaded, 131072);
  clock.advance(std::chrono::nanoseconds(49999999));
  w.Write("y");
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(w.downloaded(), 131073);

  progressWriter silent(10, nullptr, clock);  // no callback: counts only
  silent.Write(std::string(100000, 'x'));
  EXPECT_EQ(silent.downloaded(), 100000);
}

}  // namespace
}  // namespace updater
