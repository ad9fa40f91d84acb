// For tests and benchmarks of large uploads: the local S3-compatible server of tests/s3 (a
// node child process behind a fault-injecting proxy), a small HTTP client for its control
// endpoints, and helpers to run a program and read its output.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"

namespace transfer::testing {

// The first executable of that name on PATH, or "".
inline std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

inline std::string sourceRoot() {
  const char* r = std::getenv("SOURCE_ROOT");
  return r && *r ? r : ".";
}

// Runs argv to its end; its standard output, or nothing when it failed.
inline std::optional<std::string> runCapture(const std::vector<std::string>& argv, std::string* err = nullptr) {
  base::Process p;
  if (!p.start(argv)) return std::nullopt;
  std::string out, errText;
  auto st = p.run([&](std::string_view s) { out += s; }, [&](std::string_view s) { errText += s; });
  if (err) *err = errText;
  if (!st || st->code != 0 || st->signal != 0) return std::nullopt;
  return out;
}

// One HTTP request with libcurl; the body of the answer ("" on a transport error).
inline std::string httpRequest(const std::string& method, const std::string& url, const std::string& body = {}) {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return out;
}

// The server of tests/s3/fixture.js; `available()` is false (with `why()`) when node or the
// fixture's packages are missing.
class S3Fixture {
 public:
  S3Fixture() {
    const std::string dir = sourceRoot() + "/tests/s3";
    const std::string node = findOnPath("node");
    if (node.empty()) {
      why_ = "node is not installed";
      return;
    }
    if (::access((dir + "/node_modules/s3rver").c_str(), F_OK) != 0) {
      why_ = "tests/s3 has no node_modules: run npm ci there";
      return;
    }
    if (!process_.start({node, "--no-warnings", dir + "/fixture.js"})) {
      why_ = "cannot start node";
      return;
    }
    reader_ = std::thread([this] {
      (void)process_.run(
          [this](std::string_view s) {
            std::lock_guard g(mu_);
            out_ += s;
            cv_.notify_all();
          },
          [this](std::string_view s) {
            std::lock_guard g(mu_);
            err_ += s;
          });
      std::lock_guard g(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return ended_ || out_.find('\n') != std::string::npos; });
    if (auto at = out_.find("listening "); at != std::string::npos) {
      port_ = std::atoi(out_.c_str() + at + 10);
    } else {
      why_ = "fixture did not start: " + err_;
    }
  }
  ~S3Fixture() {
    // SIGTERM first: the fixture removes its data folder on the way out.
    if (process_.pid() > 0) ::kill(-process_.pid(), SIGTERM);
    if (reader_.joinable()) {
      {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return ended_; })) {
          lk.unlock();
          process_.killGroup();
        }
      }
      reader_.join();
    }
  }

  bool available() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  boost::json::value control(const std::string& op, const boost::json::object& body = {}) {
    std::string r = httpRequest(op == "log" ? "GET" : "POST", base() + "/_ctl/" + op, boost::json::serialize(body));
    boost::system::error_code ec;
    auto v = boost::json::parse(r, ec);
    return ec ? boost::json::value(boost::json::object{{"error", "bad answer: " + r}}) : v;
  }
  struct Upload {
    std::string uploadId;
    std::vector<std::string> urls;
  };
  Upload create(const std::string& key, int parts) {
    auto v = control("create", {{"key", key}, {"parts", parts}});
    Upload u;
    if (!v.is_object() || !v.as_object().contains("urls")) return u;
    u.uploadId = boost::json::value_to<std::string>(v.at("uploadId"));
    for (const auto& url : v.at("urls").as_array()) u.urls.push_back(boost::json::value_to<std::string>(url));
    return u;
  }
  void fault(const std::string& kind, int count = 1, int status = 500) {
    control("fault", {{"kind", kind}, {"count", count}, {"status", status}});
  }

 private:
  base::Process process_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  bool ended_ = false;     // guarded by mu_
  int port_ = 0;
  std::string why_;
};

}  // namespace transfer::testing
