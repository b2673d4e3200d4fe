#include "util/regex.h"

// Placeholder until the Boost.Regex implementation lands.
namespace util {
struct RegexMatcher::State {};
std::string regexCapture(std::string_view, std::string_view, bool) { return {}; }
RegexMatcher::RegexMatcher() = default;
RegexMatcher::~RegexMatcher() = default;
RegexMatcher::RegexMatcher(const RegexMatcher&) = default;
RegexMatcher& RegexMatcher::operator=(const RegexMatcher&) = default;
bool RegexMatcher::execute(std::string_view, std::string_view, bool, bool, bool, bool) { return false; }
std::string RegexMatcher::patternText() const { return {}; }
int RegexMatcher::matchCount() const { return 0; }
std::string RegexMatcher::matchText(int, long*) const { return {}; }
std::string RegexMatcher::groupText(int, int, long*) const { return {}; }
int RegexMatcher::groupCount() const { return 0; }
}  // namespace util
