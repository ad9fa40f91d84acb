// The manifest: versions, URL and hash validation, keys, signatures, decoding, and the check
// end to end against the HTTPS test server.
#include <gtest/gtest.h>

#include <thread>

#include "internal/updater/internal.h"
#include "internal/updater/test_support.h"

namespace updater {
namespace {

using testing::TempDir;
using testing::TestKeys;
using testing::TestServer;

TEST(Versions, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"V1.2.3", "1.2.3", 0},
      {"vV1.2.3", "1.2.3", 0},
      {"Vv1.2.3", "0.2.3", 0},
      {"1.2.3-beta", "1.2.3", 0},
      {"1.2.3+build5", "1.2.3", 0},
      {"1.10.0", "1.9.9", 1},
      {"2", "2.0.0", 0},
      {"1.2.x", "1.2.0", 0},
      {"1.-2.3", "1.0.0", 0},
      {" 1 . 2 . 3 ", "1.2.3", 0},
      {"1.2.3.9", "1.2.3", 0},
      {"2abc", "0.0.0", 0},
      {"1.2abc.3", "1.0.3", 0},
      {"+1.2.3", "0.0.0", 0},
      {"0x10", "0", 0},
      {"", "0.0.0", 0},
      {"1.0.0", "1.0.1", -1},
      {"99999999999999999999", "0", 0},  // out of range counts as 0, like any other non-number
      {"9223372036854775807", "9223372036854775806", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);
  }
  EXPECT_EQ(parseVersion("v3.14.15-rc1"), (VersionTriple{3, 14, 15}));
}

TEST(ValidateUpdateURL, Table) {
  struct Case {
    const char* url;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"https://updates.example/support-updates/linux.json", nullptr},
      {"HTTPS://updates.example/x", nullptr},
      {"  https://updates.example/x  ", nullptr},
      {"https://UPDATES.Example/x", nullptr},
      {"https://updates.example:8443/x", nullptr},
      {"http://updates.example/x", "разрешены только HTTPS-ссылки (получено \"http\")"},
      {"ftp://updates.example/x", "разрешены только HTTPS-ссылки (получено \"ftp\")"},
      {"https://evil.example/x",
       "недоверенный хост обновлений \"evil.example\" (разрешён только updates.example)"},
      {"https://updates.example.evil.example/x",
       "недоверенный хост обновлений \"updates.example.evil.example\" (разрешён только updates.example)"},
      {"https://updates.example./x",
       "недоверенный хост обновлений \"updates.example.\" (разрешён только updates.example)"},
      {"https://user@updates.example/x", "ссылки с именем пользователя или паролем не допускаются"},
      {"https://updates.example:pw@evil.example/x",
       "ссылки с именем пользователя или паролем не допускаются"},
      {"https://[::1]/x", "недоверенный хост обновлений \"::1\" (разрешён только updates.example)"},
      {"https://updates%2eexample/x", nullptr},  // decoded by the parser the request also uses
      {"updates.example/x", "*"},
      {"https://", "*"},
      {"https://updates.example/a b", "*"},
      {"", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = validateUpdateURL(c.url, "updates.example");
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      if (std::string_view(c.err) != "*") {
        EXPECT_EQ(st.error().text(), c.err);
      }
    }
  }
  // The parse failure keeps its prefix.
  EXPECT_TRUE(validateUpdateURL("https://", "x").error().text().starts_with("некорректный URL: "));
  // An empty allowed host (a build without update settings) accepts nothing.
  EXPECT_FALSE(validateUpdateURL("https://updates.example/x", ""));
}

TEST(ValidateSHA256Hex, Table) {
  const std::string good(64, 'a');
  EXPECT_EQ(*validateSHA256Hex(" " + std::string(64, 'A') + "\n"), good);
  EXPECT_EQ(*validateSHA256Hex("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"),
            "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789");
  struct Case {
    std::string text;
    const char* err;
  } cases[] = {
      {std::string(63, 'a'), "некорректная длина SHA-256"},
      {std::string(65, 'a'), "некорректная длина SHA-256"},
      {"", "некорректная длина SHA-256"},
      {std::string(63, 'a') + "g", "некорректный SHA-256: недопустимый символ в позиции 64"},
      {"-" + std::string(63, 'a'), "некорректный SHA-256: недопустимый символ в позиции 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = validateSHA256Hex(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(Base64AndKeys, StrictDecoding) {
  const std::string key32(32, '\x5a');
  const std::string text = encodeBase64(key32);
  ASSERT_EQ(text.size(), 44u);
  EXPECT_TRUE(parsePublicKey(" " + text + "\n"));
  const std::string bad = "некорректный публичный ключ Ed25519";
  for (const std::string& t : {std::string(""), text.substr(0, 43), encodeBase64(std::string(31, 'x')),
                               encodeBase64(std::string(33, 'x')),
                               text.substr(0, 40) + "!!!=", encodeBase64(key32).substr(0, 43) + "A"}) {
    SCOPED_TRACE(t);
    auto r = parsePublicKey(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), bad);
  }
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(decodeBase64(encodeBase64(s)), std::string(s));
  }
  EXPECT_FALSE(decodeBase64("Zm9=vYg=="));  // padding inside
  EXPECT_FALSE(decodeBase64("Zh=="));       // non-zero bits below the last byte
  EXPECT_FALSE(decodeBase64("Zm9v\n"));
  EXPECT_FALSE(decodeBase64("Zg="));
}

class Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new TestKeys(); }
  static void TearDownTestSuite() { delete keys_; }

  static Manifest signedManifest() {
    Manifest m;
    m.Product = "support-agent";
    m.Platform = "linux";
    m.Arch = "amd64";
    m.Version = "1.2.0";
    m.URL = "https://localhost/pkg.zip";
    m.SHA256 = std::string(64, 'c');
    m.Size = 1234;
    keys_->signManifest(m);
    return m;
  }
  static PublicKey key() { return *parsePublicKey(keys_->publicKeyBase64()); }
  static TestKeys* keys_;
};
TestKeys* Signing::keys_ = nullptr;

TEST_F(Signing, CanonicalBytes) {
  Manifest m;
  m.Product = " support-agent ";
  m.Platform = "linux";
  m.Version = "\t1.2.0";
  m.URL = "https://h/p ";
  m.SHA256 = " ABCDEF";
  m.Size = -5;
  m.Notes = "not signed";
  EXPECT_EQ(CanonicalSigningBytes(m), "support-agent\nlinux\n\n1.2.0\nhttps://h/p\nabcdef\n-5");
}

TEST_F(Signing, WhatTheSignatureCovers) {
  const Manifest base = signedManifest();
  ASSERT_TRUE(VerifyManifest(base, key()));
  struct Case {
    const char* name;
    void (*change)(Manifest&);
    const char* err;  // nullptr: still valid
  } cases[] = {
      {"notes", [](Manifest& m) { m.Notes = "другие заметки"; }, nullptr},
      {"hash case", [](Manifest& m) { m.SHA256 = std::string(64, 'C'); }, nullptr},
      {"spaces",
       [](Manifest& m) {
         m.Version = " 1.2.0 ";
         m.URL = "\n" + m.URL;
         m.Product += " ";
       },
       nullptr},
      {"sig spaces", [](Manifest& m) { m.Sig = "  " + m.Sig + "\n"; }, nullptr},
      {"size", [](Manifest& m) { m.Size = 1235; }, "подпись манифеста обновления не прошла проверку Ed25519"},
      {"version", [](Manifest& m) { m.Version = "1.2.1"; },
       "подпись манифеста обновления не прошла проверку Ed25519"},
      {"arch", [](Manifest& m) { m.Arch = ""; }, "подпись манифеста обновления не прошла проверку Ed25519"},
      {"no sig", [](Manifest& m) { m.Sig = " "; }, "в манифесте отсутствует криптографическая подпись"},
      {"63 bytes", [](Manifest& m) { m.Sig = encodeBase64(std::string(63, 'x')); },
       "некорректный формат подписи Ed25519"},
      {"65 bytes", [](Manifest& m) { m.Sig = encodeBase64(std::string(65, 'x')); },
       "некорректный формат подписи Ed25519"},
      {"not base64", [](Manifest& m) { m.Sig[3] = '*'; }, "некорректный формат подписи Ed25519"},
      {"flipped bit",
       [](Manifest& m) {
         auto raw = *decodeBase64(m.Sig);
         raw[10] ^= 1;
         m.Sig = encodeBase64(raw);
       },
       "подпись манифеста обновления не прошла проверку Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = base;
    c.change(m);
    auto st = VerifyManifest(m, key());
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
  PublicKey other = key();
  other[0] ^= 1;
  EXPECT_FALSE(VerifyManifest(base, other));
  const unsigned char shortKey[31] = {};
  EXPECT_EQ(VerifyManifest(base, shortKey).error().text(), "некорректный публичный ключ Ed25519");
}

TEST(ManifestJSON, RoundTripAndOmittedKeys) {
  Manifest m;
  m.Version = "1.0.1";
  m.URL = "https://h/p";
  m.SHA256 = "ab";
  EXPECT_EQ(encodeManifest(m), R"({"version":"1.0.1","url":"https://h/p","sha256":"ab"})");
  m.Product = "p";
  m.Platform = "linux";
  m.Arch = "amd64";
  m.Size = -3;
  m.Notes = "n\"";
  m.Sig = "s";
  auto back = decodeManifest(encodeManifest(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeManifest(*back), encodeManifest(m));
}

TEST(ManifestJSON, MalformedAndHostile) {
  struct Case {
    std::string json;
    const char* err;  // nullptr: decodes
  } cases[] = {
      {R"({"version":"1","extra":{"deep":[1,2,3]},"size":null,"notes":null})", nullptr},
      {R"({"version":"1","version":"2"})", nullptr},
      {"  {}  ", nullptr},
      {"", "*"},
      {"{", "*"},
      {R"({"version":"1"} x)", "*"},
      {"[]", "ожидается объект JSON"},
      {"null", "ожидается объект JSON"},
      {R"("text")", "ожидается объект JSON"},
      {R"({"version":1})", "поле version должно быть строкой"},
      {R"({"sig":["a"]})", "поле sig должно быть строкой"},
      {R"({"size":"10"})", "поле size должно быть целым числом в пределах 64 бит"},
      {R"({"size":1.5})", "поле size должно быть целым числом в пределах 64 бит"},
      {R"({"size":1e3})", "поле size должно быть целым числом в пределах 64 бит"},
      {R"({"size":9223372036854775808})", "поле size должно быть целым числом в пределах 64 бит"},
      {"{\"version\":\"\xff\"}", "*"},
      {std::string(100000, '['), "*"},
      {std::string("{\"version\":\"1\0\"}", 17), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 60));
    auto m = decodeManifest(c.json);
    if (c.err == nullptr) {
      EXPECT_TRUE(m) << m.error().text();
    } else {
      ASSERT_FALSE(m);
      if (std::string_view(c.err) != "*") {
        EXPECT_EQ(m.error().text(), c.err);
      }
    }
  }
  EXPECT_EQ(decodeManifest(R"({"version":"1","version":"2"})")->Version, "2");
  EXPECT_EQ(decodeManifest(R"({"size":-7})")->Size, -7);
}

// Every refusal of a fetched manifest, in the order the check makes them.
TEST_F(Signing, EvaluateRefusals) {
  Settings s = testing::testSettings(*keys_);
  const Manifest good = signedManifest();
  struct Case {
    const char* name;
    void (*change)(Manifest&);
    const char* err;
  } cases[] = {
      {"no version", [](Manifest& m) { m.Version = "  "; }, "в манифесте не указана версия"},
      {"plain url", [](Manifest& m) { m.URL = "http://localhost/p"; },
       "некорректный URL пакета: разрешены только HTTPS-ссылки (получено \"http\")"},
      {"foreign url", [](Manifest& m) { m.URL = "https://evil/p"; },
       "некорректный URL пакета: недоверенный хост обновлений \"evil\" (разрешён только localhost)"},
      {"hash", [](Manifest& m) { m.SHA256 = "abc"; }, "некорректная длина SHA-256"},
      {"no platform", [](Manifest& m) { m.Platform = " "; }, "в манифесте не указана платформа"},
      {"platform", [](Manifest& m) { m.Platform = " darwin"; },
       "манифест предназначен для другой платформы ( darwin вместо linux)"},
      {"arch", [](Manifest& m) { m.Arch = " arm64 "; },
       "манифест предназначен для другой архитектуры (arm64 вместо amd64)"},
      {"no product", [](Manifest& m) { m.Product = ""; },
       "манифест предназначен для другого продукта ( вместо support-agent)"},
      {"product", [](Manifest& m) { m.Product = "other"; },
       "манифест предназначен для другого продукта (other вместо support-agent)"},
      {"unsigned", [](Manifest& m) { m.Sig = ""; }, "в манифесте отсутствует криптографическая подпись"},
      {"tampered", [](Manifest& m) { m.Size = 1; },
       "подпись манифеста обновления не прошла проверку Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good;
    c.change(m);
    auto r = evaluateManifest(encodeManifest(m), s, key());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
  // Case and spacing variants that the signature does not see, and no arch at all.
  Manifest m = good;
  m.Platform = "LINUX";
  m.Product = "Support-Agent";
  m.Arch = "";
  keys_->signManifest(m);
  m.Version = " 1.2.0 ";
  m.SHA256 = std::string(64, 'C');
  auto r = evaluateManifest(encodeManifest(m), s, key());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->manifest.Version, "1.2.0");
  EXPECT_EQ(r->manifest.SHA256, std::string(64, 'c'));
  EXPECT_TRUE(r->newer);
  m = good;
  m.Arch = "Universal";
  keys_->signManifest(m);
  EXPECT_TRUE(evaluateManifest(encodeManifest(m), s, key()));
  EXPECT_EQ(evaluateManifest("{", s, key()).error().text().rfind("некорректный JSON манифеста: ", 0), 0u);
}

// The check over HTTPS against the Python test server with its own CA.
class CheckTest : public Signing {
 protected:
  static void SetUpTestSuite() {
    Signing::SetUpTestSuite();
    root_ = new TempDir();
    server_ = new TestServer(*keys_, root_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
    Signing::TearDownTestSuite();
  }
  // Publishes a manifest for version v under name and returns its URL path.
  static std::string publish(const std::string& name, const std::string& v) {
    Manifest m = signedManifest();
    m.Version = v;
    keys_->signManifest(m);
    testing::writeFile(*root_ / name, encodeManifest(m));
    return "files/" + name;
  }
  base::Result<CheckResult> check(const std::string& path, const Settings& s) {
    return checkURL(base::Context::background(), defaultHTTPClient(kCheckTimeout, s), server_->url(path), s,
                    key());
  }
  base::Result<CheckResult> check(const std::string& path) {
    return check(path, testing::testSettings(*keys_));
  }
  static TempDir* root_;
  static TestServer* server_;
};
TempDir* CheckTest::root_ = nullptr;
TestServer* CheckTest::server_ = nullptr;

TEST_F(CheckTest, NewerEqualOlder) {
  struct Case {
    const char* version;
    bool newer;
  } cases[] = {{"1.0.1", true}, {"v2.0", true}, {"1.0.0", false}, {"0.9.9", false}, {"1.0.0-rc1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = check(publish("m.json", c.version));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->newer, c.newer);
    EXPECT_EQ(r->manifest.Version, c.version);
  }
}

TEST_F(CheckTest, CheckWithBaseURL) {
  Settings s = testing::testSettings(*keys_);
  publish("linux.json", "1.1.0");
  s.baseURL = server_->url("files///");
  auto r = checkWith(base::Context::background(), s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->newer);
  s.publicKey = "bad";
  EXPECT_EQ(checkWith(base::Context::background(), s).error().text(), "некорректный публичный ключ Ed25519");
}

TEST_F(CheckTest, TransportRefusals) {
  const std::string m = publish("r.json", "1.1.0");
  struct Case {
    std::string path;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"hop/3/" + m, nullptr},  // four redirects
      {"hop/4/" + m, "не удалось проверить обновления: слишком много перенаправлений"},
      {"away/" + m,
       "не удалось проверить обновления: перенаправление отклонено: недоверенный хост обновлений "
       "\"127.0.0.1\" "
       "(разрешён только localhost)"},
      {"plain/" + m,
       "не удалось проверить обновления: перенаправление отклонено: разрешены только HTTPS-ссылки (получено "
       "\"http\")"},
      {"userinfo/" + m,
       "не удалось проверить обновления: перенаправление отклонено: ссылки с именем пользователя или паролем "
       "не "
       "допускаются"},
      {"status/404", "сервер обновлений вернул статус 404"},
      {"status/500", "сервер обновлений вернул статус 500"},
      {"files/missing.json", "сервер обновлений вернул статус 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = check(c.path);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  Settings s = testing::testSettings(*keys_);
  s.allowedHost = "127.0.0.1";
  EXPECT_EQ(check(m, s).error().text(),
            "недоверенный хост обновлений \"localhost\" (разрешён только 127.0.0.1)");
  // Without the test CA the server's certificate is not trusted.
  s = testing::testSettings(*keys_);
  s.testCAFile.clear();
  auto r = check(m, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("не удалось проверить обновления: ")) << r.error().text();
}

TEST_F(CheckTest, SizeCap) {
  Manifest m = signedManifest();
  m.Version = "1.1.0";
  keys_->signManifest(m);
  const size_t bare = encodeManifest(m).size();
  for (size_t size : {kMaxManifestBytes, kMaxManifestBytes + 1, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    m.Notes = std::string(size - bare - std::string(R"(,"notes":"")").size(), 'n');
    const std::string body = encodeManifest(m);
    ASSERT_EQ(body.size(), size);
    testing::writeFile(*root_ / "big.json", body);
    for (const char* prefix : {"files/", "nolength/"}) {
      auto r = check(std::string(prefix) + "big.json");
      if (size <= kMaxManifestBytes) {
        EXPECT_TRUE(r) << r.error().text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "манифест обновлений превышает допустимый размер");
      }
    }
  }
}

TEST_F(CheckTest, CancelInterruptsAStalledServer) {
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto r = checkURL(ctx, defaultHTTPClient(kCheckTimeout, testing::testSettings(*keys_)),
                    server_->url("stall"), testing::testSettings(*keys_), key());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ошибка чтения манифеста: context canceled");

  // The client's own overall limit ends a stalled transfer as well.
  Settings s = testing::testSettings(*keys_);
  HttpClient quick(HttpOptions{std::chrono::milliseconds(300), "localhost", s.testCAFile});
  auto t = checkURL(base::Context::background(), quick, server_->url("stall"), s, key());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with("ошибка чтения манифеста: ")) << t.error().text();
}

}  // namespace
}  // namespace updater
