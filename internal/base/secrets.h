// Keeping secrets out of what people read: the feed, the audit log, error texts and stderr.
// Two kinds: secrets recognised by their form in a command line (a password option, a token
// assignment, a URL's user info, ...), and values the program knows to be secret (the relay's
// reconnect secret, the elevation secret and code, the full access code), held in one registry
// that every sink consults.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace base {

// Every secret value in a shell command line replaced by "***", the key or option before it
// kept: "--password=x" → "--password=***", "mysql -psecret" → "mysql -p***",
// "curl -u user:pass" → "curl -u user:***", "https://u:pass@h" → "https://u:***@h",
// "AWS_SECRET_ACCESS_KEY=x" → "AWS_SECRET_ACCESS_KEY=***", "echo pass | sudo -S" →
// "echo *** | sudo -S". Options that are secrets only for some tools (-p, -u, -a, -w, -P) are
// masked only after such a tool's name in the same simple command, so "ls -p" and "cp -u"
// stay as they are. Also looks into quoted command texts ("sh -c '…'", "ssh host '…'").
std::string redactCmdSecrets(std::string_view cmd);
// redactCmdSecrets then boundText, with only what can be shown masked: a 12 MiB command costs
// what 8 KiB does. The cut is made after the masking, so a secret across it is never shown in part.
std::string boundRedacted(std::string_view cmd, size_t maxBytes = kShownTextCap);

// The URLs inside an error text made safe to log: every "?query" replaced by "?…" (a query
// may carry a secret parameter) and the password of every user info masked.
std::string redactURLs(std::string_view text);

// The values the program knows to be secret. Thread-safe; adding is rare, masking frequent.
class SecretRegistry {
 public:
  // Shorter values are not remembered: masking every "42" would make the log unreadable.
  static constexpr size_t kMinBytes = 4;
  // The most recent values kept (older ones are forgotten first), spellings included.
  static constexpr size_t kMaxValues = 64;

  // Remembers `value` and its spelling in a URL query (what a relay's error page repeats).
  void add(std::string_view value);
  bool appearsIn(std::string_view text) const;
  // `text` with every occurrence of a remembered value replaced by "***".
  std::string mask(std::string_view text) const;

 private:
  using Values = std::vector<std::string>;
  std::shared_ptr<const Values> values() const;

  mutable Mutex mu_;
  // Replaced whole on every add, so a mask in progress keeps reading its own copy.
  std::shared_ptr<const Values> values_ GUARDED_BY(mu_) = std::make_shared<const Values>();
};

// The process's one registry: the sinks mask what it holds.
SecretRegistry& knownSecrets();

// Shorthand for knownSecrets().mask(text).
std::string maskKnownSecrets(std::string_view text);

}  // namespace base
