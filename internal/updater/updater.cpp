// The update manifest: fetching, decoding, validation and the Ed25519 signature.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <memory>

#include "internal/base/capped_buffer.h"
#include "internal/base/text.h"
#include "internal/updater/internal.h"

namespace updater {
namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// A decimal number of digits only, within the range of a signed 64-bit integer.
std::optional<uint64_t> strictDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  }
  return v;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

VersionTriple parseVersion(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("-+"));
  uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !s.empty(); ++i) {
    const size_t dot = s.find('.');
    if (auto v = strictDecimal(base::trimSpace(s.substr(0, dot)))) parts[i] = *v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto x = parseVersion(a), y = parseVersion(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

base::Status validateUpdateURL(std::string_view text, std::string_view allowedHost) {
  auto u = parseUpdateURL(text, allowedHost);
  if (!u) return base::fail(u.error());
  return {};
}

base::Result<std::string> validateSHA256Hex(std::string_view text) {
  std::string s = asciiLower(base::trimSpace(text));
  if (s.size() != 64) return base::fail("некорректная длина SHA-256");
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return base::fail(fmt::format("некорректный SHA-256: недопустимый символ в позиции {}", i + 1));
    }
  }
  return s;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (int j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - pad) {
        v = base64Value(text[i + j]);
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Bits below the last full byte must be zero, so every text has one decoding.
    if ((pad == 1 && (group & 0xff)) || (pad == 2 && (group & 0xffff))) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (size_t j = 0; j < 4; ++j) out.push_back(j <= n ? kBase64Alphabet[group >> (18 - 6 * j) & 63] : '=');
  }
  return out;
}

base::Result<PublicKey> parsePublicKey(std::string_view text) {
  auto raw = decodeBase64(base::trimSpace(text));
  if (!raw || raw->size() != 32) return base::fail("некорректный публичный ключ Ed25519");
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

std::string CanonicalSigningBytes(const Manifest& m) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", trimmed(m.Product), trimmed(m.Platform), trimmed(m.Arch),
                     trimmed(m.Version), trimmed(m.URL), asciiLower(base::trimSpace(m.SHA256)), m.Size);
}

base::Status VerifyManifest(const Manifest& m, std::span<const unsigned char> publicKey) {
  if (publicKey.size() != 32) return base::fail("некорректный публичный ключ Ed25519");
  const std::string_view sigText = base::trimSpace(m.Sig);
  if (sigText.empty()) return base::fail("в манифесте отсутствует криптографическая подпись");
  auto sig = decodeBase64(sigText);
  if (!sig || sig->size() != 64) return base::fail("некорректный формат подписи Ed25519");
  constexpr const char* kBad = "подпись манифеста обновления не прошла проверку Ed25519";
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return base::fail(kBad);
  // Plain Ed25519 (RFC 8032): no digest, no context string.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return base::fail(kBad);
  const std::string msg = CanonicalSigningBytes(m);
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return base::fail(kBad);
  }
  return {};
}

base::Result<Manifest> decodeManifest(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec) return base::fail(ec.message());
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) return base::fail("ожидается объект JSON");
  Manifest m;
  std::pair<const char*, std::string*> texts[] = {
      {"product", &m.Product}, {"platform", &m.Platform}, {"arch", &m.Arch},   {"version", &m.Version},
      {"url", &m.URL},         {"sha256", &m.SHA256},     {"notes", &m.Notes}, {"sig", &m.Sig},
  };
  for (auto& [key, field] : texts) {
    const boost::json::value* f = obj->if_contains(key);
    if (f == nullptr || f->is_null()) continue;
    const boost::json::string* s = f->if_string();
    if (s == nullptr) return base::fail(fmt::format("поле {} должно быть строкой", key));
    field->assign(s->data(), s->size());
  }
  if (const boost::json::value* f = obj->if_contains("size"); f != nullptr && !f->is_null()) {
    const int64_t* n = f->if_int64();
    if (n == nullptr) return base::fail("поле size должно быть целым числом в пределах 64 бит");
    m.Size = *n;
  }
  return m;
}

std::string encodeManifest(const Manifest& m) {
  boost::json::object o;
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  optional("product", m.Product);
  optional("platform", m.Platform);
  optional("arch", m.Arch);
  o["version"] = m.Version;
  o["url"] = m.URL;
  o["sha256"] = m.SHA256;
  if (m.Size != 0) o["size"] = m.Size;
  optional("notes", m.Notes);
  optional("sig", m.Sig);
  return boost::json::serialize(o);
}

base::Status checkPlatform(const Manifest& m, const Settings& s) {
  if (base::trimSpace(m.Platform).empty()) return base::fail("в манифесте не указана платформа");
  if (!equalFold(base::trimSpace(m.Platform), s.platform)) {
    return base::fail(
        fmt::format("манифест предназначен для другой платформы ({} вместо {})", m.Platform, s.platform));
  }
  const std::string_view arch = base::trimSpace(m.Arch);
  if (!arch.empty() && !equalFold(arch, "universal") && !equalFold(arch, s.arch)) {
    return base::fail(
        fmt::format("манифест предназначен для другой архитектуры ({} вместо {})", arch, s.arch));
  }
  return {};
}

base::Status checkProduct(const Manifest& m, const Settings& s) {
  const std::string_view product = base::trimSpace(m.Product);
  if (product.empty() || !equalFold(product, base::trimSpace(s.productID))) {
    return base::fail(
        fmt::format("манифест предназначен для другого продукта ({} вместо {})", m.Product, s.productID));
  }
  return {};
}

base::Result<CheckResult> evaluateManifest(std::string_view body, const Settings& s, const PublicKey& key) {
  auto decoded = decodeManifest(body);
  if (!decoded) return base::fail(decoded.error().wrap("некорректный JSON манифеста"));
  Manifest m = std::move(*decoded);
  m.Version = trimmed(m.Version);
  m.URL = trimmed(m.URL);
  if (m.Version.empty()) return base::fail("в манифесте не указана версия");
  if (auto st = validateUpdateURL(m.URL, s.allowedHost); !st)
    return base::fail(st.error().wrap("некорректный URL пакета"));
  auto sha = validateSHA256Hex(m.SHA256);
  if (!sha) return base::fail(sha.error());
  m.SHA256 = std::move(*sha);
  if (auto st = checkPlatform(m, s); !st) return base::fail(st.error());
  if (auto st = checkProduct(m, s); !st) return base::fail(st.error());
  if (auto st = VerifyManifest(m, key); !st) return base::fail(st.error());
  const bool newer = CompareVersions(m.Version, s.currentVersion) == 1;
  return CheckResult{std::move(m), newer};
}

HttpClient defaultHTTPClient(base::Duration timeout, const Settings& s) {
  return HttpClient(HttpOptions{timeout, s.allowedHost, s.testCAFile});
}

base::Result<CheckResult> checkURL(const base::Ctx& ctx, const HttpClient& client,
                                   std::string_view manifestURL, const Settings& s, const PublicKey& key) {
  if (auto st = validateUpdateURL(manifestURL, s.allowedHost); !st) return base::fail(st.error());
  auto [limited, cancel] = base::Context::withTimeout(ctx, kCheckTimeout);
  const std::vector<std::string> headers = {"User-Agent: Velmar-Support/" + s.currentVersion,
                                            "Cache-Control: no-cache"};
  long status = 0;
  bool oversize = false;
  base::CappedBuffer body(kMaxManifestBytes);
  auto st = client.get(
      limited, manifestURL, headers,
      [&](const HttpResponse& r) {
        status = r.status;
        return r.status == 200;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        oversize = body.dropped();  // one byte beyond the cap is enough to stop
        return !oversize;
      });
  cancel();
  if (status == 0) {
    if (!st) return base::fail(st.error().wrap("не удалось проверить обновления"));
  } else if (status != 200) {
    return base::fail(fmt::format("сервер обновлений вернул статус {}", status));
  } else if (oversize) {
    return base::fail("манифест обновлений превышает допустимый размер");
  } else if (!st) {
    return base::fail(st.error().wrap("ошибка чтения манифеста"));
  }
  return evaluateManifest(body.view(), s, key);
}

base::Result<CheckResult> checkWith(const base::Ctx& ctx, const Settings& s) {
  auto key = parsePublicKey(s.publicKey);
  if (!key) return base::fail(key.error());
  std::string url = s.baseURL;
  while (url.ends_with('/')) url.pop_back();
  url += "/" + s.manifestName;
  const HttpClient client = defaultHTTPClient(kCheckTimeout, s);
  return checkURL(ctx, client, url, s, *key);
}

base::Result<CheckResult> Check(const base::Ctx& ctx) { return checkWith(ctx, Settings{}); }

}  // namespace updater
