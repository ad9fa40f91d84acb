#include "internal/transfer/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/transfer/test_files.h"

namespace transfer::testing {
namespace {

namespace fs = std::filesystem;

proto::Msg download() {
  proto::Msg m;
  m.type = "download";
  m.id = "p1:d";
  return m;
}

TEST(Download, OneMebibyteAtTheOffset) {
  TempDir dir;
  std::string content(2 * 1048576 + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const std::string file = dir / "big.bin";
  writeFile(file, content);
  writeFile(dir / "empty", "");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  const int64_t size = static_cast<int64_t>(content.size());

  struct Case {
    std::string name, path;
    int64_t offset;
    std::string data, error;
    int64_t size;
  } cases[] = {
      {"first chunk", file, 0, content.substr(0, 1048576), "", size},
      {"middle", file, 1048576 + 5, content.substr(1048576 + 5, 1048576), "", size},
      {"tail", file, 2 * 1048576, content.substr(2 * 1048576), "", size},
      {"at the end", file, size, "", "", size},
      {"past the end", file, size + 100, "", "", size},
      {"empty file", dir / "empty", 0, "", "", 0},
      {"directory", dir.path().string(), 0, "", "это папка, а не файл", 0},
      {"missing", dir / "nope", 0, "", "open " + (dir / "nope") + ": No such file or directory", 0},
      {"negative offset", file, -1, "", "некорректное смещение в файле", 0},
      {"NUL in the path", file + std::string("\0.txt", 5), 0, "", "путь к файлу содержит нулевой байт", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Msg m = download();
    m.path = c.path;
    m.offset = c.offset;
    auto r = readChunk(m);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.exitCode, c.error.empty() ? 0 : -1);
    EXPECT_TRUE(r.data == c.data) << r.data.size() << " bytes";
    EXPECT_EQ(r.size, c.size);
  }

  // Reassembling by offset + length until `size` gives the file back.
  std::string got;
  for (int64_t off = 0;;) {
    proto::Msg m = download();
    m.path = file;
    m.offset = off;
    auto r = readChunk(m);
    ASSERT_TRUE(r.ok);
    if (r.data.empty()) break;
    got += r.data;
    off += static_cast<int64_t>(r.data.size());
  }
  EXPECT_TRUE(got == content);

  // A FIFO without a writer answers at once instead of hanging the command.
  proto::Msg fifo = download();
  fifo.path = dir / "fifo";
  auto r = readChunk(fifo);
  EXPECT_TRUE(r.data.empty());
}

TEST(Download, NamesTheFileItReadWhenThePathIsALink) {
  TempDir dir;
  const std::string secret = dir / "secret.txt", plain = dir / "plain.txt";
  writeFile(secret, "target");
  writeFile(plain, "plain");
  fs::create_directory(dir / "real");
  writeFile(dir / "real/inner.txt", "inner");
  fs::create_symlink(secret, dir / "harmless.txt");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  const std::string inner = dir / "real/inner.txt";
  struct Case {
    std::string name, path, data, opened;
  } cases[] = {
      {"plain file", plain, "plain", ""},
      {"link to a file", dir / "harmless.txt", "target", secret},
      {"linked folder on the way", dir / "linked/inner.txt", "inner", inner},
      {"missing", dir / "nope", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Msg m = download();
    m.path = c.path;
    std::string opened;
    auto r = readChunk(m, &opened);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(opened, c.opened);
  }
}

}  // namespace
}  // namespace transfer::testing
