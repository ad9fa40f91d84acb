#include "agent-win/options.h"

namespace agentwin {

ParseResult parseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    if (a.starts_with("-psn_")) continue;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseResult::kBad, {}, "bad flag syntax: " + a};
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") return {ParseResult::kHelp, {}, {}};
    std::string* target = name == "elevate-code"     ? &r.options.elevateCode
                          : name == "elevate-secret" ? &r.options.elevateSecret
                                                     : nullptr;
    if (!target) return {ParseResult::kBad, {}, "flag provided but not defined: -" + name};
    if (!hasValue) {
      if (i + 1 >= args.size()) return {ParseResult::kBad, {}, "flag needs an argument: -" + name};
      value = args[++i];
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

}  // namespace agentwin
