#include "util/rules.h"

#include <algorithm>
#include <utility>

#include "util/inifile.h"
#include "util/regex.h"
#include "util/text.h"

namespace util {

namespace {

std::vector<std::string> hostList(std::string_view text) {
  std::vector<std::string> hosts;
  for (std::string_view item : commaItems(text)) {
    // ".shop.test" names the same hosts as "shop.test".
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t' || item.front() == '.'))
      item.remove_prefix(1);
    if (!item.empty()) hosts.push_back(asciiLower(item));
  }
  return hosts;
}

// A whole number from low to high written in plain digits; nullopt for anything else.
std::optional<int> wholeNumber(const std::optional<std::string>& text, int low, int high) {
  if (!text || text->empty() || text->size() > 6) return std::nullopt;
  int value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::string keyProblem(const PageRules& rules, std::string_view key, std::string_view reason) {
  return "规则文件 [" + rules.section + "] " + std::string(key) + " 无法使用：" + std::string(reason);
}

// The status text for the first marker, or the two joined, that the regular expressions refuse.
std::string refusedMarkers(const PageRules& rules) {
  if (const std::string reason = patternRefusal(rules.dataStart); !reason.empty())
    return keyProblem(rules, "dataStart", reason);
  if (const std::string reason = patternRefusal(rules.dataEnd); !reason.empty())
    return keyProblem(rules, "dataEnd", reason);
  if (const std::string reason = patternRefusal(rules.dataStart + "(.*)" + rules.dataEnd); !reason.empty())
    return keyProblem(rules, "dataStart、dataEnd", reason);
  return {};
}

}  // namespace

std::string markerProblem(const PageRules& rules, std::string_view reason) {
  const bool start = unboundedRepeats(rules.dataStart) > 0;
  const bool end = unboundedRepeats(rules.dataEnd) > 0;
  return keyProblem(rules, start == end ? "dataStart、dataEnd" : start ? "dataStart" : "dataEnd", reason);
}

std::string rulesPath(const std::string& runDir) { return runDir + "/Bin/rules.ini"; }

RulesLoad loadRules(const std::string& runDir) {
  const IniFile file(rulesPath(runDir));
  if (!file.exists()) return {std::nullopt, "找不到规则文件 Bin/rules.ini，无法开始抓取"};
  std::string missing;
  const auto value = [&](const char* section, const char* key) {
    auto found = file.lookup(section, key);
    if (!found && missing.empty()) missing = std::string("[") + section + "] " + key;
    return found.value_or(std::string());
  };
  Rules rules;
  rules.decryptHosts = hostList(value("capture", "decryptHosts"));
  rules.upstreamProxy = value("capture", "upstreamProxy");
  rules.product = {value("product", "pageMarker"), value("product", "dataStart"), value("product", "dataEnd"), "product"};
  rules.live = {value("live", "pageMarker"), value("live", "dataStart"), value("live", "dataEnd"), "live"};
  rules.replay = {value("replay", "homePage"), value("replay", "userAgent"), value("replay", "pageMarker")};
  rules.browser.captureSeconds =
      wholeNumber(file.lookup("browser", "captureSeconds"), 1, 3600).value_or(rules.browser.captureSeconds);
  if (!missing.empty()) return {std::nullopt, "规则文件 Bin/rules.ini 缺少 " + missing + "，无法开始抓取"};
  // The markers are pattern text: one that does not compile would let every page pass unseen. One
  // that is refused before compiling is named when its kind of page arrives, and capturing goes on.
  for (const auto& [section, page] : {std::pair{"product", &rules.product}, std::pair{"live", &rules.live}}) {
    page->problem = refusedMarkers(*page);
    if (!page->problem.empty()) continue;
    if (!RegexMatcher().execute(page->dataStart + "(.*)" + page->dataEnd, "", false))
      return {std::nullopt, std::string("规则文件 Bin/rules.ini 的 [") + section +
                                "] dataStart、dataEnd 不是有效的正则表达式，无法开始抓取"};
  }
  return {std::move(rules), {}};
}

LiveTimings loadLiveTimings(const std::string& runDir) {
  const IniFile file(rulesPath(runDir));
  LiveTimings timings;
  timings.stallSeconds = wholeNumber(file.lookup("live", "stallSeconds"), 1, 3600).value_or(timings.stallSeconds);
  timings.reconnectSeconds =
      wholeNumber(file.lookup("live", "reconnectSeconds"), 0, 86400).value_or(timings.reconnectSeconds);
  timings.endSeconds = wholeNumber(file.lookup("live", "endSeconds"), 0, 86400).value_or(timings.endSeconds);
  return timings;
}

bool hostMatches(const std::vector<std::string>& hosts, std::string_view host) {
  const std::string name = asciiLower(host);
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& domain) {
    return name == domain ||
           (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.');
  });
}

}  // namespace util
