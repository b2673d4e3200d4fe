#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Group 1 of the leftmost match of a Perl-syntax pattern, "." matching line breaks too. Empty when
// the pattern does not compile, nothing matches or group 1 did not take part. Never throws, also on
// multi-megabyte texts.
std::string regexCapture(std::string_view pattern, std::string_view text, bool caseSensitive = false);

// A pattern with its last subject and matches; "." never matches a line feed.
class RegexMatcher {
public:
  RegexMatcher();
  ~RegexMatcher();
  RegexMatcher(const RegexMatcher&);
  RegexMatcher& operator=(const RegexMatcher&);

  // True when the pattern compiled and the search ran (also with no match).
  bool execute(std::string_view pattern, std::string_view subject, bool caseSensitive = false,
               bool multiline = true, bool global = true, bool quotePlaceholder = false);
  std::string patternText() const;
  int matchCount() const;
  // Match i and group j count from 1; a missing one gives an empty text. position, when given,
  // receives the 0-based byte offset (or -1).
  std::string matchText(int i, long* position = nullptr) const;
  std::string groupText(int i, int j, long* position = nullptr) const;
  int groupCount() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace util
