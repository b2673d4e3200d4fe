#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Patterns come from outside (the rules file, the command line), and the regular-expression engine
// can loop for ever while compiling some of them or backtrack for hours over a page. Every function
// here therefore refuses such a pattern before compiling it and gives each search a budget of steps
// in proportion to its text: a search over 1 MB ends or gives up well within 2 seconds.
constexpr std::size_t maxPatternBytes = 1024;
constexpr int maxGroupDepth = 16;

// Why pattern is refused before it is compiled, or an empty text when it may be: it holds a comment
// group "(?#" (after a possessive quantifier the engine's parser never gets past one, and a marker
// has no use for one), is longer than maxPatternBytes, or nests groups deeper than maxGroupDepth.
std::string patternRefusal(std::string_view pattern);

// How a search ended.
enum class RegexOutcome {
  Searched,  // it ran to its end, with or without a match
  Refused,   // patternRefusal named a reason; nothing was compiled
  Invalid,   // the pattern does not compile
  GaveUp,    // the search used its budget up (or the engine's own limits) before it had an answer
};

struct RegexCaptureResult {
  RegexOutcome outcome = RegexOutcome::Searched;
  std::string group;    // group 1 of the match; empty without one
  std::string problem;  // why there is no answer when outcome is not Searched
};

// Group 1 of the leftmost match of a Perl-syntax pattern, "." matching line breaks too, with how
// the search ended. Never throws, also on multi-megabyte texts.
RegexCaptureResult regexCaptureResult(std::string_view pattern, std::string_view text, bool caseSensitive = false);

// The group alone: empty also when the pattern is refused or does not compile, when nothing
// matches, group 1 did not take part or the search gave up.
std::string regexCapture(std::string_view pattern, std::string_view text, bool caseSensitive = false);

// How many unbounded repeats ("*", "+", "{n,}") a pattern holds outside bracket classes: the
// measure by which a search that gave up is put down to one of several patterns joined together.
int unboundedRepeats(std::string_view pattern);

// A pattern with its last subject and matches; "." never matches a line feed.
class RegexMatcher {
public:
  RegexMatcher();
  ~RegexMatcher();
  RegexMatcher(const RegexMatcher&);
  RegexMatcher& operator=(const RegexMatcher&);

  // True when the pattern compiled and the search ran (also with no match); false also for a
  // refused pattern and a search that gave up (with nothing matched kept).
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
