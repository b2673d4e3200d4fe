#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The texts that tell Fetchora what the platform's pages look like, from Bin/rules.ini. Users edit
// that file when the platform changes its pages; it is read afresh whenever capturing is set up.
struct PageRules {
  std::string pageMarker;  // a text that the address of such a page contains
  std::string dataStart;   // pattern text in front of the embedded state
  std::string dataEnd;     // pattern text behind it
  std::string section;     // "product" or "live", for the texts that name one of these keys
  // Why the markers cannot be used, naming the key, when they are refused before compiling; such
  // pages are then passed by unanalysed while capturing goes on.
  std::string problem;
};

// The status text for markers that cannot be used: "规则文件 [SECTION] KEY 无法使用：" and reason. KEY
// is the one marker that holds unbounded repeats (where the backtracking of a search that gave up
// comes from), else both.
std::string markerProblem(const PageRules& rules, std::string_view reason);

struct ReplayRules {
  std::string homePage;
  std::string userAgent;
  std::string pageMarker;
};

// Fetchora's own browser window: how long a page opened from a link may take to be captured.
struct BrowserRules {
  int captureSeconds = 30;
};

struct Rules {
  std::vector<std::string> decryptHosts;  // lower case, without blanks or a leading "."
  std::string upstreamProxy;              // empty, or host:port
  PageRules product;
  PageRules live;
  ReplayRules replay;
  BrowserRules browser;  // the optional [browser] section; a missing or unusable value is the default
};

struct RulesLoad {
  std::optional<Rules> rules;
  std::string problem;  // for the status bar when rules is empty
};

std::string rulesPath(const std::string& runDir);
// Every key must be present (a value may be empty); the file is UTF-8 and values are verbatim.
RulesLoad loadRules(const std::string& runDir);

// How a live recording rides out a stalled or lost stream: [live] stallSeconds (how long a read may
// wait for data) and reconnectSeconds (how long after an outage the address is tried again). Both
// keys are optional; a missing file, key or a value that is not a whole number in range gives the
// default. Read on its own, so that a recording never depends on the capture rules being complete.
struct LiveTimings {
  int stallSeconds = 10;
  int reconnectSeconds = 60;
  // An FLV live has ended when, for this long, every try of its address is refused with an HTTP
  // error that says it is gone (404, 403, 410) or ends before any media.
  int endSeconds = 15;
};
LiveTimings loadLiveTimings(const std::string& runDir);

// Whether host equals one of hosts or ends with "." + one of them (ASCII case ignored).
bool hostMatches(const std::vector<std::string>& hosts, std::string_view host);

}  // namespace util
