#include "internal/base/secrets.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "internal/base/text.h"

namespace base {
namespace {

constexpr std::string_view kMask = "***";

// Byte ranges of a text to be masked; overlapping and touching ones become one "***".
class Ranges {
 public:
  void add(size_t begin, size_t end) {
    if (begin < end) spans_.emplace_back(begin, end);
  }
  std::string apply(std::string_view text) && {
    std::sort(spans_.begin(), spans_.end());
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t i = 0; i < spans_.size();) {
      auto [begin, end] = spans_[i];
      for (++i; i < spans_.size() && spans_[i].first <= end; ++i) end = std::max(end, spans_[i].second);
      out.append(text.substr(pos, begin - pos));
      out += kMask;
      pos = end;
    }
    out.append(text.substr(pos));
    return out;
  }
  // Takes over the ranges of a part of the text that starts at `offset`.
  void merge(const Ranges& part, size_t offset) {
    for (auto [b, e] : part.spans_) spans_.emplace_back(b + offset, e + offset);
  }

 private:
  std::vector<std::pair<size_t, size_t>> spans_;
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---- keys followed by their value: "--password=x", "token: x", "Authorization: Basic x"

void keyedValues(std::string_view cmd, Ranges& out) {
  // Group 1 is the key with its separator; the value is a quoted text or a run up to white
  // space, "&", a quote or ";". Leftmost-first alternation, as RE2 does by default.
  static const re2::RE2 kSecret(
      R"re((?i)((?:(?:proxy-)?authorization\s*:\s*(?:(?:basic|bearer|digest|token|negotiate|ntlm)\s+)?|bearer\s+|(?:password|passwd|passphrase|pwd|token|secret|api[_-]?key|servicepin)\s*(?:[:=]|\s+)\s*))(?:"[^"]*"|'[^']*'|[^\s&"';]+))re");

  // RE2 stops a value at a byte that is not valid UTF-8, which would show the rest of the
  // secret. Match on a copy where every such byte is a one-byte stand-in that counts as an
  // ordinary character; the offsets are the same in the original.
  std::string probe(cmd);
  for (size_t i = 0; i < cmd.size();) {
    size_t at = i;
    char32_t c = decodeRune(cmd, i);
    if (c == 0xFFFD && i == at + 1) probe[at] = '\x01';
  }
  re2::StringPiece text(probe), m[2];
  size_t pos = 0;
  while (pos < probe.size() && kSecret.Match(text, pos, probe.size(), re2::RE2::UNANCHORED, m, 2)) {
    size_t start = static_cast<size_t>(m[0].data() - probe.data());
    out.add(start + m[1].size(), start + m[0].size());
    pos = start + m[0].size();
  }
}

// ---- "scheme://user:password@host": the password of any URL's user info

bool schemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

void urlPasswords(std::string_view text, Ranges& out) {
  size_t sep = text.find("://");
  while (sep != std::string_view::npos) {
    const size_t begin = sep + 3;
    if (sep == 0 || !schemeChar(text[sep - 1])) {
      sep = text.find("://", begin);
      continue;
    }
    // The authority ends where the path, query or fragment starts, or the word ends.
    size_t end = text.find_first_of("/?#\\ \t\r\n\"'`<>", begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(begin, end - begin);
    // The last "@": a password may hold one unescaped.
    const size_t at = authority.rfind('@');
    const size_t colon = authority.find(':');
    if (at != std::string_view::npos && colon < at) out.add(begin + colon + 1, begin + at);
    // A "://" inside this authority starts no URL of its own (and each byte is looked at once).
    sep = text.find("://", end);
  }
}

// ---- the shell's words: tools whose options take a password, secret-looking assignments,
// a secret piped or fed as a here-string into a command that reads its password from stdin

struct Word {
  size_t begin = 0, end = 0;  // in the scanned text, quotes included
  std::string text;           // the word as the shell would pass it (quotes removed)
  bool hereString = false;    // the word after "<<<"
  // Quoted parts long enough to be a command of their own ("sh -c '…'"), looked into too.
  std::vector<std::pair<size_t, size_t>> quoted;
};

struct SimpleCommand {
  std::vector<Word> words;
  bool pipedOn = false;  // its output goes into the next one through "|"
};

std::vector<SimpleCommand> splitCommands(std::string_view s) {
  std::vector<SimpleCommand> commands(1);
  Word word;
  bool inWord = false, nextIsHereString = false;
  auto endWord = [&] {
    if (!inWord) return;
    word.hereString = std::exchange(nextIsHereString, false);
    commands.back().words.push_back(std::move(word));
    word = Word{};
    inWord = false;
  };
  auto endCommand = [&](bool piped) {
    endWord();
    commands.back().pipedOn = piped;
    commands.emplace_back();
  };
  auto quotedPart = [&](size_t begin, size_t end) {
    if (s.substr(begin, end - begin).find_first_of(" \t\n") != std::string_view::npos) word.quoted.emplace_back(begin, end);
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      endWord();
      ++i;
    } else if (c == '\n' || c == ';' || c == '(' || c == ')' || c == '`' || c == '{' || c == '}') {
      endCommand(false);
      ++i;
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      endCommand(false);
      i += 2;
    } else if (c == '&') {
      endCommand(false);
      i += (i + 1 < s.size() && s[i + 1] == '&') ? 2 : 1;
    } else if (c == '|') {
      const bool orElse = i + 1 < s.size() && s[i + 1] == '|';
      endCommand(!orElse);
      i += (i + 1 < s.size() && (s[i + 1] == '|' || s[i + 1] == '&')) ? 2 : 1;
    } else if (c == '<' || c == '>') {
      // A redirection: "<<<" feeds the next word as input; "2>&1", ">|", "<>" are one operator.
      endWord();
      if (s.substr(i, 3) == "<<<") nextIsHereString = true;
      while (i < s.size() && (s[i] == '<' || s[i] == '>' || s[i] == '&' || s[i] == '|')) ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && s[i - 1] == '&') ++i;
    } else {
      if (!inWord) {
        inWord = true;
        word.begin = i;
      }
      if (c == '\'') {
        size_t close = s.find('\'', i + 1);
        if (close == std::string_view::npos) close = s.size();
        word.text.append(s.substr(i + 1, close - i - 1));
        quotedPart(i + 1, close);
        i = std::min(close + 1, s.size());
      } else if (c == '"') {
        size_t j = i + 1;
        for (; j < s.size() && s[j] != '"'; ++j) {
          if (s[j] == '\\' && j + 1 < s.size()) ++j;
          word.text += s[j];
        }
        quotedPart(i + 1, j);
        i = std::min(j + 1, s.size());
      } else if (c == '\\' && i + 1 < s.size()) {
        word.text += s[i + 1];
        i += 2;
      } else {
        word.text += c;
        ++i;
      }
      word.end = i;
    }
  }
  endWord();
  return commands;
}

std::string_view baseName(std::string_view w) {
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// What part of an option's value is the secret.
enum class Part {
  kWhole,         // "-psecret"
  kAfterColon,    // "user:secret"
  kAfterComma,    // "user,secret"
  kAfterPercent,  // "user%secret"
  kAfterPass,     // "pass:secret" (other sources such as "env:NAME" or "file:path" are not secrets)
};

struct SecretOption {
  std::string_view name;
  bool attached;  // "-pvalue" (for a long option "--name=value")
  bool separate;  // "-p value"
  Part part;
};

struct SecretTool {
  std::vector<std::string_view> names;
  std::vector<SecretOption> options;
};

// Tools whose short options carry a password. Only after one of these names do such options
// count: "-p" is a port, a parent or a preserve flag for most other programs.
const std::vector<SecretTool>& secretTools() {
  static const std::vector<SecretTool> kTools = {
      // "-p value" would be the database name: mysql reads the password only when attached.
      {{"mysql", "mysqldump", "mysqladmin", "mysqlimport", "mysqlshow", "mysqlcheck", "mysqlpump", "mysqlbinlog",
        "mysqlsh", "mariadb", "mariadb-dump", "mariadb-admin", "mariadb-import", "mariadb-check", "mariadb-show"},
       {{"-p", true, false, Part::kWhole}}},
      {{"sshpass"}, {{"-p", true, true, Part::kWhole}}},
      {{"curl"},
       {{"-u", true, true, Part::kAfterColon},
        {"--user", true, true, Part::kAfterColon},
        {"-U", true, true, Part::kAfterColon},
        {"--proxy-user", true, true, Part::kAfterColon}}},
      {{"http", "https", "httpie"}, {{"-a", true, true, Part::kAfterColon}, {"--auth", true, true, Part::kAfterColon}}},
      {{"lftp"}, {{"-u", true, true, Part::kAfterComma}}},
      {{"smbclient", "rpcclient", "smbcacls", "smbget"},
       {{"-U", true, true, Part::kAfterPercent}, {"--user", true, true, Part::kAfterPercent}}},
      {{"redis-cli", "valkey-cli"}, {{"-a", true, true, Part::kWhole}, {"--pass", true, true, Part::kWhole}}},
      {{"mongo", "mongosh", "mongodump", "mongorestore", "mongoexport", "mongoimport"},
       {{"-p", true, true, Part::kWhole}}},
      {{"sqlcmd", "bcp"}, {{"-P", true, true, Part::kWhole}}},
      {{"ldapsearch", "ldapadd", "ldapmodify", "ldapdelete", "ldapwhoami", "ldappasswd", "ldapcompare",
        "ldapmodrdn", "ldapexop"},
       {{"-w", true, true, Part::kWhole}}},
      {{"zip", "unzip", "zipcloak"}, {{"-P", false, true, Part::kWhole}}},
      {{"7z", "7za", "7zr", "unrar", "rar"}, {{"-p", true, false, Part::kWhole}}},
      {{"openssl"},
       {{"-passin", false, true, Part::kAfterPass},
        {"-passout", false, true, Part::kAfterPass},
        {"-pass", false, true, Part::kAfterPass},
        {"-kfile", false, false, Part::kWhole},
        {"-k", false, true, Part::kWhole}}},
  };
  return kTools;
}

const SecretTool* toolNamed(std::string_view word) {
  const std::string_view name = baseName(word);
  for (const auto& t : secretTools()) {
    if (std::find(t.names.begin(), t.names.end(), name) != t.names.end()) return &t;
  }
  return nullptr;
}

// Masks the secret part of an option's value, which spans [begin, end) of the text.
void maskValue(std::string_view s, size_t begin, size_t end, Part part, Ranges& out) {
  if (part == Part::kWhole) return out.add(begin, end);
  std::string_view v = s.substr(begin, end - begin);
  // A quoted value keeps its closing quote: "-u 'user:***'".
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    ++begin;
    --end;
    v = v.substr(1, v.size() - 2);
  }
  if (part == Part::kAfterPass) {
    if (v.starts_with("pass:")) out.add(begin + 5, end);
    return;
  }
  const char sep = part == Part::kAfterColon ? ':' : part == Part::kAfterComma ? ',' : '%';
  if (auto at = v.find(sep); at != std::string_view::npos) out.add(begin + at + 1, end);
}

// Masks the value of a secret option of one of `tools` that words[j] is; returns the index of
// the last word it used (the option's value word is not looked at as an option itself).
size_t toolOption(std::string_view s, const std::vector<Word>& words, size_t j,
                  const std::vector<const SecretTool*>& tools, Ranges& out) {
  const Word& w = words[j];
  const std::string_view raw = s.substr(w.begin, w.end - w.begin);
  for (const SecretTool* tool : tools) {
    for (const auto& o : tool->options) {
      if (w.text == o.name && o.separate && j + 1 < words.size()) {
        const Word& v = words[j + 1];
        maskValue(s, v.begin, v.end, o.part, out);
        return j + 1;
      }
      const bool isLong = o.name.starts_with("--");
      const std::string prefix = isLong ? std::string(o.name) + "=" : std::string(o.name);
      if (o.attached && raw.size() > prefix.size() && raw.starts_with(prefix)) {
        maskValue(s, w.begin + prefix.size(), w.end, o.part, out);
        return j;
      }
    }
  }
  return j;
}

// "NAME=value" where the name says it holds a secret: *PASSWORD*, *TOKEN*, *SECRET*,
// PGPASSWORD, AWS_SECRET_ACCESS_KEY, DB_PASS, MYSQL_PWD, ... (PWD and OLDPWD are folders).
bool secretName(std::string_view name) {
  const std::string n = upper(name);
  static constexpr std::array<std::string_view, 11> kInside = {
      "PASSWORD", "PASSWD", "PASSPHRASE", "SECRET", "TOKEN", "APIKEY", "API_KEY", "PRIVATE_KEY", "ACCESS_KEY",
      "CREDENTIAL", "AUTH_KEY"};
  for (auto k : kInside) {
    if (n.find(k) != std::string::npos) return true;
  }
  if (n == "PWD" || n == "OLDPWD") return false;
  return n.ends_with("PASS") || n.ends_with("PWD") || n.starts_with("PASS_") || n.ends_with("_AUTH");
}

void secretAssignment(std::string_view s, const Word& w, Ranges& out) {
  size_t i = w.begin;
  while (i < w.end && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  if (i == w.begin || i >= w.end || s[i] != '=' || std::isdigit(static_cast<unsigned char>(s[w.begin]))) return;
  if (secretName(s.substr(w.begin, i - w.begin))) out.add(i + 1, w.end);
}

// The first word that is not an assignment: the program a simple command runs.
size_t programIndex(const std::vector<Word>& words) {
  size_t i = 0;
  while (i < words.size() && words[i].text.find('=') != std::string::npos &&
         std::isalpha(static_cast<unsigned char>(words[i].text[0]))) {
    ++i;
  }
  return i;
}

// A command that reads a password from its standard input: "sudo -S", "sudo --stdin",
// "passwd --stdin", "chpasswd", anything with "--password-stdin" (registry logins).
bool readsPasswordFromStdin(const std::vector<Word>& words) {
  bool sudo = false, passwd = false;
  for (const auto& w : words) {
    const std::string_view name = baseName(w.text);
    if (w.text == "--password-stdin" || name == "chpasswd") return true;
    if (name == "sudo") sudo = true;
    if (name == "passwd") passwd = true;
    if ((sudo || passwd) && w.text == "--stdin") return true;
    if (sudo && w.text.size() >= 2 && w.text[0] == '-' && w.text[1] != '-' &&
        w.text.find('S') != std::string::npos && w.text.find('=') == std::string::npos) {
      return true;
    }
  }
  return false;
}

void shellWords(std::string_view s, size_t offset, int depth, Ranges& out);

void scanCommand(std::string_view s, const std::vector<SimpleCommand>& commands, size_t k, Ranges& out) {
  const auto& words = commands[k].words;
  // The tools named so far in this command: their options count from there on ("sudo mysql -p…").
  std::vector<const SecretTool*> tools;
  for (size_t i = 0; i < words.size(); ++i) {
    secretAssignment(s, words[i], out);
    if (const SecretTool* tool = toolNamed(words[i].text)) {
      if (std::find(tools.begin(), tools.end(), tool) == tools.end()) tools.push_back(tool);
    } else if (!tools.empty()) {
      i = toolOption(s, words, i, tools, out);
    }
  }
  if (readsPasswordFromStdin(words)) {
    for (const auto& w : words) {
      if (w.hereString) out.add(w.begin, w.end);
    }
    // "echo pass | sudo -S …", "printf '%s\n' pass | …": what is printed is the password.
    if (k > 0 && commands[k - 1].pipedOn) {
      const auto& feeder = commands[k - 1].words;
      const size_t p = programIndex(feeder);
      const std::string_view program = p < feeder.size() ? baseName(feeder[p].text) : "";
      if (program == "echo" || program == "printf") {
        bool options = program == "echo";
        for (size_t i = p + 1; i < feeder.size(); ++i) {
          const std::string& t = feeder[i].text;
          if (options && t.size() >= 2 && t[0] == '-' && t.find_first_not_of("neE", 1) == std::string::npos) continue;
          options = false;
          out.add(feeder[i].begin, feeder[i].end);
        }
      }
    }
  }
}

// `s` is a part of the whole text starting at `offset`; quoted parts are looked into as
// commands of their own, a few levels deep.
void shellWords(std::string_view s, size_t offset, int depth, Ranges& out) {
  const auto commands = splitCommands(s);
  Ranges local;
  for (size_t k = 0; k < commands.size(); ++k) scanCommand(s, commands, k, local);
  out.merge(local, offset);
  if (depth >= 2) return;
  for (const auto& c : commands) {
    for (const auto& w : c.words) {
      for (auto [b, e] : w.quoted) shellWords(s.substr(b, e - b), offset + b, depth + 1, out);
    }
  }
}

}  // namespace

std::string redactCmdSecrets(std::string_view cmd) {
  Ranges ranges;
  keyedValues(cmd, ranges);
  urlPasswords(cmd, ranges);
  shellWords(cmd, 0, 0, ranges);
  return std::move(ranges).apply(cmd);
}

std::string redactURLs(std::string_view text) {
  Ranges passwords;
  urlPasswords(text, passwords);
  const std::string masked = std::move(passwords).apply(text);
  std::string_view rest = masked;
  std::string out;
  out.reserve(masked.size());
  for (;;) {
    const auto q = rest.find('?');
    if (q == std::string_view::npos) break;
    out.append(rest.substr(0, q + 1));
    out += "…";
    // The query runs to the next white space or quote.
    const auto end = rest.find_first_of(" \t\r\n\"'", q + 1);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  out.append(rest);
  return out;
}

// ---- the registry of known secrets

std::shared_ptr<const SecretRegistry::Values> SecretRegistry::values() const {
  MutexLock g(mu_);
  return values_;
}

void SecretRegistry::add(std::string_view value) {
  if (value.size() < kMinBytes) return;
  std::string spellings[] = {std::string(value), queryEscape(value)};
  MutexLock g(mu_);
  auto next = std::make_shared<Values>(*values_);
  for (auto& v : spellings) {
    std::erase(*next, v);
    next->push_back(std::move(v));
  }
  if (next->size() > kMaxValues) next->erase(next->begin(), next->end() - kMaxValues);
  values_ = std::move(next);
}

bool SecretRegistry::appearsIn(std::string_view text) const {
  const auto vs = values();
  return std::any_of(vs->begin(), vs->end(), [&](const std::string& v) { return text.find(v) != std::string_view::npos; });
}

std::string SecretRegistry::mask(std::string_view text) const {
  const auto vs = values();
  Ranges ranges;
  for (const auto& v : *vs) {
    for (size_t at = text.find(v); at != std::string_view::npos; at = text.find(v, at + 1)) {
      ranges.add(at, at + v.size());
    }
  }
  return std::move(ranges).apply(text);
}

SecretRegistry& knownSecrets() {
  static SecretRegistry registry;
  return registry;
}

std::string maskKnownSecrets(std::string_view text) { return knownSecrets().mask(text); }

std::string boundRedacted(std::string_view cmd, size_t maxBytes) {
  // The margin lets a secret that starts before the cut be matched whole (its value ends at
  // the margin at the latest, and all of it from its key on is masked).
  const size_t reach = 2 * maxBytes;
  if (cmd.size() <= reach) return boundText(redactCmdSecrets(cmd), maxBytes);
  return boundText(redactCmdSecrets(cutUTF8(cmd, reach)), maxBytes, cmd.size());
}

}  // namespace base
