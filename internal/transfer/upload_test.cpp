#include "internal/transfer/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "internal/transfer/test_files.h"

namespace transfer::testing {
namespace {

namespace fs = std::filesystem;
constexpr size_t kMiB = 1048576;

unsigned mode(const std::string& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

// Names in the directory, sorted; hidden part files shown as ".part".
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    out.push_back(n.starts_with(".mm-upload-") && n.ends_with(".part") ? ".part" : n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
  return s;
}

// The uploads of one access period; closeAccess() ends it as the user's switch does.
class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    ::umask(022);
    proto::SessionEnv env;
    env.sessionCtx = [ctx = session_.first] { return ctx; };
    env.audit = [this](std::string line) {
      std::lock_guard g(mu_);
      audit_.push_back(std::move(line));
      return true;
    };
    uploads.emplace(std::move(env), [this]() -> base::Result<std::string> { return desktop; });
  }
  void closeAccess() {
    session_.second();
    uploads->dropAll();
  }
  std::vector<std::string> audit() {
    std::lock_guard g(mu_);
    return audit_;
  }

  proto::Msg chunk(std::string path, int64_t offset, std::string data, bool final = false,
                   std::string peer = "p1") {
    proto::Msg m;
    m.type = "upload";
    m.id = peer + ":u";
    m.peerId = std::move(peer);
    m.path = std::move(path);
    m.offset = offset;
    m.data = std::move(data);
    m.final = final;
    return m;
  }
  proto::Msg send(const proto::Msg& m) { return uploads->handle(m); }
  static std::string saved(const proto::Msg& r) {
    auto it = r.info.find("savedPath");
    return it == r.info.end() ? "" : std::string(it->value().as_string());
  }

  TempDir dir;
  std::string desktop = dir / "home/Desktop";
  std::optional<Uploads> uploads;

 private:
  std::pair<base::Ctx, base::CancelFunc> session_ = base::Context::withCancel(base::Context::background());
  std::mutex mu_;
  std::vector<std::string> audit_;  // guarded by mu_
};

TEST_F(UploadTest, DesktopNamesNeverReplaceAFile) {
  struct Case {
    std::string path, saved;
  } cases[] = {
      {"@desktop/a.txt", "a.txt"},
      {"@desktop/a.txt", "a (1).txt"},
      {"@desktop/folder/a.txt", "a (2).txt"},  // folders in the name are dropped
      {"@desktop/dir\\a.txt", "a (3).txt"},
      {"@desktop/report.tar.gz", "report.tar.gz"},
      {"@desktop/report.tar.gz", "report.tar (1).gz"},
      {"@desktop/.profile", ".profile"},
      {"@desktop/.profile", " (1).profile"},
      {"@desktop/link", "link (1)"},  // a dangling link holds its name
  };
  fs::create_directories(desktop);
  fs::create_symlink(dir / "nowhere", desktop + "/link");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string data = "file " + std::to_string(n++);
    auto r = send(chunk(c.path, 0, data));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(saved(r), desktop + "/" + c.saved);
    EXPECT_EQ(readFile(saved(r)), data);
    EXPECT_EQ(mode(saved(r)), 0600u);
    EXPECT_EQ(audit().back(), "upload сохранён на Рабочий стол: " + saved(r));
  }
  EXPECT_TRUE(fs::is_symlink(desktop + "/link"));
  EXPECT_EQ(readFile(desktop + "/a.txt"), "file 0");
  EXPECT_EQ(mode(desktop), 0755u);
}

TEST_F(UploadTest, BadDesktopNamesAndPathsAreRefused) {
  struct Case {
    std::string path;
    int64_t offset;
    std::string error;
  } cases[] = {
      {"@desktop/..", 0, "некорректное имя файла для Рабочего стола"},
      {"@desktop/", 0, "некорректное имя файла для Рабочего стола"},
      {"@desktop//", 0, "некорректное имя файла для Рабочего стола"},
      {"@desktop/a\\..", 0, "некорректное имя файла для Рабочего стола"},
      // Invisible format characters: the name would read otherwise than it is stored.
      {"@desktop/report\u202Egpj.exe", 0, "некорректное имя файла для Рабочего стола"},
      {"@desktop/\u2066a.txt\u2069", 0, "некорректное имя файла для Рабочего стола"},
      {"@desktop/a\u200B.txt", 0, "некорректное имя файла для Рабочего стола"},
      {"@desktop/\uFEFFa.txt", 0, "некорректное имя файла для Рабочего стола"},
      {"@desktop/a\u061C.txt", 0, "некорректное имя файла для Рабочего стола"},
      {std::string("@desktop/a.txt\0.exe", 19), 0, "путь к файлу содержит нулевой байт"},
      {dir / std::string("direct\0x", 8), 0, "путь к файлу содержит нулевой байт"},
      {"@desktop/a.txt", -5, "некорректное смещение в файле"},
      {"@desktop/a.txt", INT64_MAX, "некорректное смещение в файле"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send(chunk(c.path, c.offset, "data"));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.exitCode, -1);
  }
  EXPECT_TRUE(listing(desktop).empty());
  EXPECT_FALSE(fs::exists(dir / "direct"));
}

TEST_F(UploadTest, ChunksCollectInAHiddenPartFile) {
  const std::string a = pattern(kMiB, 'a'), b = pattern(kMiB, 'b');
  ASSERT_TRUE(send(chunk("@desktop/big.bin", 0, a)).ok);
  ASSERT_EQ(listing(desktop), std::vector<std::string>{".part"});
  for (const auto& e : fs::directory_iterator(desktop)) EXPECT_EQ(mode(e.path()), 0600u);
  auto mid = send(chunk("@desktop/big.bin", kMiB, b));
  EXPECT_TRUE(mid.ok);
  EXPECT_TRUE(saved(mid).empty());  // a full chunk that is not final keeps the upload open
  auto end = send(chunk("@desktop/big.bin", 2 * kMiB, "", true));  // an empty final chunk ends it
  ASSERT_TRUE(end.ok) << end.error;
  EXPECT_EQ(saved(end), desktop + "/big.bin");
  EXPECT_EQ(listing(desktop), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(readFile(desktop + "/big.bin") == a + b);
}

TEST_F(UploadTest, OffsetZeroRestartsTheUpload) {
  ASSERT_TRUE(send(chunk("@desktop/r.bin", 0, pattern(kMiB, 'a'))).ok);
  ASSERT_TRUE(send(chunk("@desktop/r.bin", kMiB, pattern(kMiB, 'b'))).ok);
  ASSERT_TRUE(send(chunk("@desktop/r.bin", 0, pattern(kMiB, 'c'))).ok);
  EXPECT_EQ(listing(desktop), std::vector<std::string>{".part"});  // the first part file is gone
  auto r = send(chunk("@desktop/r.bin", kMiB, "end", true));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(readFile(saved(r)) == pattern(kMiB, 'c') + "end");
}

TEST_F(UploadTest, AFileWithMissingPiecesIsNeverSaved) {
  // A later chunk without its beginning creates nothing.
  auto orphan = send(chunk("@desktop/o.bin", 5 * kMiB, "tail", true));
  EXPECT_EQ(orphan.error, "загрузка файла была прервана");
  EXPECT_TRUE(listing(desktop).empty());

  // A gap: the finishing chunk is refused and the upload waits for the missing piece.
  const std::string a = pattern(kMiB, 'a'), b = pattern(kMiB, 'b');
  ASSERT_TRUE(send(chunk("@desktop/g.bin", 0, a)).ok);
  auto early = send(chunk("@desktop/g.bin", 2 * kMiB, "end", true));
  EXPECT_EQ(early.exitCode, -1);
  EXPECT_EQ(early.error, "файл получен не полностью: в нём есть пропущенные части");
  EXPECT_EQ(listing(desktop), std::vector<std::string>{".part"});
  ASSERT_TRUE(send(chunk("@desktop/g.bin", kMiB, b)).ok);
  auto r = send(chunk("@desktop/g.bin", 2 * kMiB, "end", true));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(readFile(saved(r)) == a + b + "end");

  // A final chunk at an offset beyond what was written, with nothing in it, is a gap too.
  ASSERT_TRUE(send(chunk("@desktop/h.bin", 0, a)).ok);
  EXPECT_FALSE(send(chunk("@desktop/h.bin", 2 * kMiB, "", true)).ok);
}

TEST_F(UploadTest, ByteRangesMerge) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> adds;
    int64_t end;
    bool complete;
  } cases[] = {
      {{}, 0, true},
      {{}, 1, false},
      {{{0, 10}}, 10, true},
      {{{0, 10}}, 11, false},
      {{{0, 10}, {20, 5}}, 25, false},
      {{{20, 5}, {0, 10}, {10, 10}}, 25, true},  // out of order, touching runs merge
      {{{0, 10}, {5, 2}, {3, 20}}, 23, true},    // overlaps
      {{{5, 10}}, 15, false},                    // no byte 0
      {{{0, 0}, {0, 4}}, 4, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ByteRanges r;
    for (auto [off, len] : cases[i].adds) r.add(off, len);
    EXPECT_EQ(r.complete(cases[i].end), cases[i].complete);
  }
}

TEST_F(UploadTest, CleanupDeletesPartFilesAndStopsTheirUploads) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(send(chunk("@desktop/c.bin", 0, pattern(kMiB, 'a'))).ok);
    ASSERT_TRUE(send(chunk("@desktop/c.bin", 0, pattern(kMiB, 'a'), false, "p2")).ok);
    EXPECT_EQ(listing(desktop).size(), 2u);  // two operators, two part files
    uploads->dropAll();
    EXPECT_TRUE(listing(desktop).empty());
    EXPECT_EQ(send(chunk("@desktop/c.bin", kMiB, "end", true)).error, "загрузка файла была прервана");
    EXPECT_TRUE(listing(desktop).empty());
    // Starting again from the beginning works.
    auto r = send(chunk("@desktop/c.bin", 0, "fresh"));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(fs::remove(saved(r)), true);
  }
}

// An operator's cancel drops that operator's unfinished uploads (one path or all), nobody else's.
TEST_F(UploadTest, DroppingOneOperatorsUploads) {
  ASSERT_TRUE(send(chunk("@desktop/a.bin", 0, pattern(kMiB, 'a'))).ok);
  ASSERT_TRUE(send(chunk("@desktop/b.bin", 0, pattern(kMiB, 'b'))).ok);
  ASSERT_TRUE(send(chunk("@desktop/a.bin", 0, pattern(kMiB, 'a'), false, "p10")).ok);
  ASSERT_EQ(listing(desktop).size(), 3u);

  EXPECT_TRUE(uploads->drop("p1", "@desktop/c.bin").empty());  // none such
  EXPECT_EQ(uploads->drop("p1", "@desktop/a.bin"), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(listing(desktop).size(), 2u);
  EXPECT_EQ(send(chunk("@desktop/a.bin", kMiB, "end", true)).error, "загрузка файла была прервана");
  EXPECT_EQ(uploads->drop("p1", ""), std::vector<std::string>{"b.bin"});
  EXPECT_EQ(listing(desktop).size(), 1u);  // p10's (a prefix of neither) goes on
  auto r = send(chunk("@desktop/a.bin", kMiB, "end", true, "p10"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(fs::path(saved(r)).filename(), "a.bin");
}

TEST_F(UploadTest, ConcurrentUploadsGetTheirOwnNamesAndBytes) {
  constexpr int kUploads = 6, kChunks = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> savedPaths(kUploads);
  for (int u = 0; u < kUploads; ++u) {
    threads.emplace_back([&, u] {
      const std::string peer = "p" + std::to_string(u);
      for (int i = 0; i < kChunks; ++i) {
        auto r = send(chunk("@desktop/same.bin", i * static_cast<int64_t>(kMiB),
                            pattern(kMiB, static_cast<char>('A' + u)), false, peer));
        if (!r.ok) return;
      }
      savedPaths[u] =
          saved(send(chunk("@desktop/same.bin", kChunks * static_cast<int64_t>(kMiB), "!", true, peer)));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(savedPaths.begin(), savedPaths.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kUploads));
  for (int u = 0; u < kUploads; ++u) {
    std::string expected;
    for (int i = 0; i < kChunks; ++i) expected += pattern(kMiB, static_cast<char>('A' + u));
    EXPECT_TRUE(readFile(savedPaths[u]) == expected + "!") << savedPaths[u];
  }
  EXPECT_EQ(listing(desktop).size(), static_cast<size_t>(kUploads));  // no part file left
}

TEST_F(UploadTest, CleanupWhileChunksAreWrittenLeavesNoHalfFile) {
  constexpr int kChunks = 4;
  std::atomic<bool> stop{false};
  std::thread cleaner([&] {
    while (!stop) {
      uploads->dropAll();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 10; ++round) {
    bool whole = true;
    std::string savedPath;
    for (int i = 0; i <= kChunks && whole; ++i) {
      auto r = send(chunk("@desktop/w.bin", i * static_cast<int64_t>(kMiB),
                          i < kChunks ? pattern(kMiB, 'w') : "!", i == kChunks));
      if (!r.ok) {
        EXPECT_EQ(r.error, "загрузка файла была прервана");
        whole = false;
      }
      savedPath = saved(r);
    }
    if (!whole) continue;
    // Saved means complete.
    std::string expected;
    for (int i = 0; i < kChunks; ++i) expected += pattern(kMiB, 'w');
    EXPECT_TRUE(readFile(savedPath) == expected + "!");
    fs::remove(savedPath);
  }
  stop = true;
  cleaner.join();
  uploads->dropAll();
  EXPECT_TRUE(listing(desktop).empty());
}

TEST_F(UploadTest, MovesNeverReplaceEvenWhenRacing) {
  constexpr int kMovers = 16;
  std::vector<std::string> sources, results(kMovers);
  for (int i = 0; i < kMovers; ++i) {
    sources.push_back(dir / ("src" + std::to_string(i)));
    writeFile(sources.back(), "content " + std::to_string(i));
  }
  fs::create_directories(dir / "dst");
  std::vector<std::thread> threads;
  for (int i = 0; i < kMovers; ++i) {
    threads.emplace_back([&, i] {
      auto r = moveToFreeName(sources[i], dir / "dst", "x.txt");
      results[i] = r ? *r : "error: " + r.error().text();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(results.begin(), results.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kMovers));
  for (int i = 0; i < kMovers; ++i)
    EXPECT_EQ(readFile(results[i]), "content " + std::to_string(i)) << results[i];
}

TEST_F(UploadTest, NoFreeNameAfterAThousand) {
  fs::create_directories(dir / "full");
  writeFile(dir / "full/n.txt", "");
  for (int n = 1; n <= 1000; ++n) writeFile(dir / ("full/n (" + std::to_string(n) + ").txt"), "");
  auto r = uniqueNonOverwritingPath(dir / "full", "n.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "не удалось подобрать свободное имя файла на Рабочем столе");
  fs::remove(dir / "full/n (700).txt");
  EXPECT_EQ(uniqueNonOverwritingPath(dir / "full", "n.txt").value_or(""), dir / "full/n (700).txt");
}

TEST_F(UploadTest, DirectUploadsWriteAtTheirOffsets) {
  const std::string p = dir / "sub/dir/file.txt";
  auto r = send(chunk(p, 0, "hello world"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(saved(r), p);
  EXPECT_EQ(mode(p), 0644u);
  EXPECT_EQ(mode(dir / "sub/dir"), 0755u);
  EXPECT_TRUE(send(chunk(p, 6, "WORLD")).ok);  // into the file, no truncation
  EXPECT_EQ(readFile(p), "hello WORLD");
  EXPECT_TRUE(send(chunk(p, 0, "new")).ok);  // offset 0 truncates
  EXPECT_EQ(readFile(p), "new");
  EXPECT_TRUE(send(chunk(p, 5, "x", false)).ok);  // a hole is the operator's choice here
  EXPECT_EQ(readFile(p), std::string("new\0\0x", 6));

  auto bad = send(chunk(dir.str(), 0, "x"));  // a directory
  EXPECT_EQ(bad.exitCode, -1);
  EXPECT_NE(bad.error.find("Is a directory"), std::string::npos) << bad.error;
  // A FIFO without a reader answers at once instead of hanging the command.
  ::mkfifo((dir / "fifo").c_str(), 0600);
  EXPECT_FALSE(send(chunk(dir / "fifo", 0, "x")).ok);
}

TEST_F(UploadTest, NothingIsWrittenOnceAccessIsClosed) {
  ASSERT_TRUE(send(chunk("@desktop/late.bin", 0, pattern(kMiB, 'a'))).ok);
  closeAccess();
  EXPECT_TRUE(listing(desktop).empty());  // closing access removes the part file
  struct Case {
    std::string path;
    int64_t offset;
  } cases[] = {{"@desktop/late.bin", kMiB}, {"@desktop/new.bin", 0}, {dir / "direct.bin", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send(chunk(c.path, c.offset, "x", true));
    EXPECT_EQ(r.error, "запись отклонена: доступ закрыт пользователем");
  }
  EXPECT_TRUE(listing(desktop).empty());
  EXPECT_FALSE(fs::exists(dir / "direct.bin"));
}

TEST(DesktopDir, FollowsTheUserDirsFile) {
  TempDir home;
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  } env[] = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}};
  for (auto& e : env) {
    if (const char* v = std::getenv(e.name)) e.saved = v;
  }
  ::setenv("HOME", home.str().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
#ifdef __APPLE__
  EXPECT_EQ(desktopDir().value_or(""), home / "Desktop");
#else
  EXPECT_EQ(desktopDir().value_or(""), home / "Desktop");  // no user-dirs.dirs
  fs::create_directories(home / ".config");
  writeFile(home / ".config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
  EXPECT_EQ(desktopDir().value_or(""), home / "Рабочий стол");
  fs::create_directories(home / "cfg");
  writeFile(home / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk/\"\n");
  ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  EXPECT_EQ(desktopDir().value_or(""), "/srv/desk");
#endif
  ::unsetenv("HOME");
  auto r = desktopDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "не задана переменная окружения HOME");
  for (auto& e : env) {
    if (e.saved) {
      ::setenv(e.name, e.saved->c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
}

TEST(DesktopDir, UserDirsFileIsParsedNeverRun) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", "/h/Desktop"},
      {"  XDG_DESKTOP_DIR = \"/abs/dir\"  # note", "/abs/dir"},
      {"XDG_DESKTOP_DIR=\"$HOME\"", "/h"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"", "/h"},
      {"XDG_DESKTOP_DIR=\"$HOME/a \\\"b\\\\c\"", "/h/a \"b\\c"},
      {"XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"", "/h/two"},  // the last one wins
      {"XDG_DESKTOP_DIR=\"$HOME/ok\"\nXDG_DESKTOP_DIR=\"relative\"", "/h/ok"},     // a bad line is skipped
      {"# XDG_DESKTOP_DIR=\"/commented\"", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", ""},
      {"XDG_DESKTOP_DIRS=\"/x\"", ""},
      {"XDG_DESKTOP_DIR=$HOME/unquoted", ""},
      {"XDG_DESKTOP_DIR=\"$HOME/unterminated", ""},
      {"XDG_DESKTOP_DIR=\"$HOMEx/y\"", ""},
      {"XDG_DESKTOP_DIR=\"$(touch /tmp/pwned)\"", ""},
      {"XDG_DESKTOP_DIR=\"`id`\"", ""},
      {"XDG_DESKTOP_DIR=\"~/Desktop\"", ""},
      {std::string("XDG_DESKTOP_DIR=\"/a\0b\"", 23), ""},
      {"\xff\xfe\x00garbage\n\n=\"\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseXdgDesktopDir(c.text, "/h"), c.want);
  }
}

}  // namespace
}  // namespace transfer::testing
