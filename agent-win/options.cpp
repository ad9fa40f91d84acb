#include "agent-win/options.h"

#include <cstring>

#include "internal/base/secrets.h"
#include "internal/base/text.h"

namespace agentwin {

ParseResult parseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  auto bad = [&r](std::string error) {
    r.outcome = ParseResult::kBad;
    r.error = std::move(error);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    if (a.starts_with("-psn_")) continue;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // Without the value: it may be a secret given with a typo.
      return bad("bad flag syntax: " + a.substr(0, a.find('=')));
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") return {ParseResult::kHelp, {}, {}, r.elevationArgs};
    std::string* target = name == "elevate-code"     ? &r.options.elevateCode
                          : name == "elevate-secret" ? &r.options.elevateSecret
                                                     : nullptr;
    if (!target) return bad("flag provided but not defined: -" + name);
    r.elevationArgs.push_back(i);
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
      r.elevationArgs.push_back(i);
    }
    *target = value;
  }
  return r;
}

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -elevate-code string\n"
         "    \t6-значный код для переподключения после повышения прав\n"
         "  -elevate-secret string\n"
         "    \tодноразовый секрет для переподключения после повышения прав\n";
}

int hideArguments(int argc, char** argv, const std::vector<size_t>& hidden) {
  if (hidden.empty() || argc <= 0) return argc;
  auto isHidden = [&](int i) {
    for (size_t h : hidden) {
      if (h == static_cast<size_t>(i)) return true;
    }
    return false;
  };
  // The kernel shows the one block the argument strings were copied into at exec (Linux and
  // macOS alike), so what is written there is what others read. Normally the strings follow
  // one another; if something has moved them, each hidden one is blanked where it is.
  bool oneBlock = true;
  for (int i = 1; i < argc; ++i) oneBlock = oneBlock && argv[i] == argv[i - 1] + std::strlen(argv[i - 1]) + 1;
  if (!oneBlock) {
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
      if (isHidden(i)) {
        std::memset(argv[i], 0, std::strlen(argv[i]));
      } else {
        argv[kept++] = argv[i];
      }
    }
    argv[kept] = nullptr;
    return kept;
  }
  char* const begin = argv[0];
  char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
  std::string block;
  std::vector<size_t> starts;
  for (int i = 0; i < argc; ++i) {
    if (isHidden(i)) continue;
    starts.push_back(block.size());
    block.append(argv[i]).push_back('\0');
  }
  std::memcpy(begin, block.data(), block.size());
  std::memset(begin + block.size(), 0, static_cast<size_t>(end - begin) - block.size());
  int kept = 0;
  for (size_t start : starts) argv[kept++] = begin + start;
  argv[kept] = nullptr;
  return kept;
}

ParseResult readCommandLine(int argc, char** argv) {
  const int skip = argc > 0 ? 1 : 0;
  ParseResult r = parseOptions(std::vector<std::string>(argv + skip, argv + argc));
  base::knownSecrets().add(base::trimSpace(r.options.elevateCode));
  base::knownSecrets().add(base::trimSpace(r.options.elevateSecret));
  std::vector<size_t> hidden;
  for (size_t i : r.elevationArgs) hidden.push_back(i + static_cast<size_t>(skip));
  hideArguments(argc, argv, hidden);
  return r;
}

}  // namespace agentwin
