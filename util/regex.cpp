#include "util/regex.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include <boost/regex.hpp>

#include "util/log.h"
#include "util/text.h"

namespace util {

namespace {

using SyntaxFlags = boost::regex_constants::syntax_option_type;

// Steps a search may take: enough for the linear scans and the one backtrack of a greedy group that
// a sound pattern costs on any page, far too few for the polynomial or exponential backtracking of
// a pattern that would run for minutes. A sound marker pattern takes up to about 5 steps a byte; a
// search that gives up here has spent about a third of a second per megabyte.
constexpr std::uint64_t stepsPerByte = 40;
constexpr std::uint64_t baseSteps = 1'000'000;

// Thrown from inside the engine's search when the budget is used up; the engine unwinds its own
// state and passes it on.
struct BudgetSpent {};

class SearchBudget {
public:
  explicit SearchBudget(std::size_t textBytes) : left_(baseSteps + stepsPerByte * textBytes) {}
  // Throws once, when the last step is taken: the engine's unwinding after that must not throw again.
  void step() {
    if (left_ != 0 && --left_ == 0) throw BudgetSpent{};
  }

private:
  std::uint64_t left_;
};

// A position in the searched text that takes one step of its budget for every move, read or
// comparison the engine makes with it. A template argument of its own, the engine's search is
// compiled here from the headers, so the count covers all of its work. Random access (so that a
// distance costs nothing), with only the operations the engine uses.
class CountedIterator {
public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountedIterator() = default;
  CountedIterator(const char* at, SearchBudget* budget) : at_(at), budget_(budget) {}

  const char* base() const { return at_; }

  reference operator*() const {
    step();
    return *at_;
  }
  reference operator[](difference_type n) const {
    step();
    return at_[n];
  }
  pointer operator->() const { return at_; }
  CountedIterator& operator++() {
    step();
    ++at_;
    return *this;
  }
  CountedIterator operator++(int) {
    CountedIterator before = *this;
    ++*this;
    return before;
  }
  CountedIterator& operator--() {
    step();
    --at_;
    return *this;
  }
  CountedIterator operator--(int) {
    CountedIterator before = *this;
    --*this;
    return before;
  }
  CountedIterator& operator+=(difference_type n) {
    step();
    at_ += n;
    return *this;
  }
  CountedIterator& operator-=(difference_type n) {
    step();
    at_ -= n;
    return *this;
  }
  friend difference_type operator-(const CountedIterator& a, const CountedIterator& b) { return a.at_ - b.at_; }
  friend bool operator==(const CountedIterator& a, const CountedIterator& b) {
    a.step();
    return a.at_ == b.at_;
  }
  friend bool operator!=(const CountedIterator& a, const CountedIterator& b) { return !(a == b); }

private:
  void step() const {
    if (budget_) budget_->step();
  }

  const char* at_ = nullptr;
  SearchBudget* budget_ = nullptr;
};

using CountedMatch = boost::match_results<CountedIterator>;

// One search of [first, last) within budget (with match_prev_avail the byte before first is read).
bool countedSearch(const char* first, const char* last, CountedMatch& m, const boost::regex& re,
                   boost::regex_constants::match_flag_type flags, SearchBudget& budget) {
  return boost::regex_search(CountedIterator(first, &budget), CountedIterator(last, &budget), m, re, flags);
}

// Copied in one piece, with room for the few closing characters that callers append to a page state.
std::string groupText(const char* first, const char* last) {
  std::string text;
  text.reserve(static_cast<std::size_t>(last - first) + 16);
  text.append(first, last);
  return text;
}

// The compiled pattern, or why there is none: a refusal, or the engine's complaint.
struct Compiled {
  std::optional<boost::regex> re;
  RegexOutcome outcome = RegexOutcome::Searched;
  std::string problem;
};

// given is the pattern as the caller wrote it, when pattern is a rewriting of it.
Compiled compile(std::string_view pattern, SyntaxFlags flags, std::optional<std::string_view> given = std::nullopt) {
  if (pattern.data() == nullptr) pattern = "";
  Compiled compiled;
  compiled.problem = patternRefusal(given.value_or(pattern));
  if (!compiled.problem.empty()) {
    compiled.outcome = RegexOutcome::Refused;
    return compiled;
  }
  try {
    compiled.re.emplace(pattern.data(), pattern.data() + pattern.size(), flags);
  } catch (const std::exception& e) {
    compiled.outcome = RegexOutcome::Invalid;
    compiled.problem = std::string("不是有效的正则表达式（") + e.what() + "）";
  }
  return compiled;
}

std::string gaveUpText(std::size_t textBytes) {
  return "在 " + std::to_string(textBytes) + " 字节的文本上超出了匹配的步数上限，已放弃";
}

// Walks a pattern token by token, knowing which bytes are escaped and which lie inside a bracket
// class, so that rewrites and checks never touch a literal "." or "(".
class PatternScanner {
public:
  explicit PatternScanner(std::string_view pattern) : pattern_(pattern) {}

  bool done() const { return pos_ >= pattern_.size(); }
  std::size_t position() const { return pos_; }
  // The next token: an escape pair, a quoted run \Q...\E, a POSIX class name such as "[:alpha:]"
  // inside brackets, a whole opening "[", "[^" or "[]" of a class, or one byte.
  std::string_view next() {
    const std::size_t start = pos_;
    const char c = pattern_[pos_];
    escaped_ = c == '\\';
    outside_ = !escaped_ && !inClass_;
    if (escaped_) {
      if (pattern_.substr(pos_).starts_with("\\Q")) {
        const std::size_t close = pattern_.find("\\E", pos_ + 2);
        pos_ = close == std::string_view::npos ? pattern_.size() : close + 2;
      } else {
        pos_ = std::min(pos_ + 2, pattern_.size());
      }
    } else if (inClass_) {
      const char kind = pos_ + 1 < pattern_.size() ? pattern_[pos_ + 1] : '\0';
      if (c == '[' && (kind == ':' || kind == '=' || kind == '.')) {
        const std::size_t close = pattern_.find(std::string{kind, ']'}, pos_ + 2);
        pos_ = close == std::string_view::npos ? pos_ + 1 : close + 2;
      } else {
        if (c == ']') inClass_ = false;
        ++pos_;
      }
    } else {
      ++pos_;
      if (c == '[') {
        inClass_ = true;
        if (pos_ < pattern_.size() && pattern_[pos_] == '^') ++pos_;
        // A "]" right after the opening bracket is a member, not the end.
        if (pos_ < pattern_.size() && pattern_[pos_] == ']') ++pos_;
      }
    }
    return pattern_.substr(start, pos_ - start);
  }
  bool escaped() const { return escaped_; }
  // True when the last token is an operator outside any bracket class (an opening "[" included).
  bool outside() const { return outside_; }

private:
  std::string_view pattern_;
  std::size_t pos_ = 0;
  bool inClass_ = false;
  bool escaped_ = false;
  bool outside_ = false;
};

// A pattern of the form BEFORE "(.*)" AFTER whose two halves mean the same on their own.
struct GreedySplit {
  std::string before;
  std::string after;
};

// Accepts only the plain concatenation shape: one top-level "(.*)", no top-level alternation, no
// inline options or verbs that would reach across the cut, no back-references in the closing half.
std::optional<GreedySplit> splitAtGreedyGroup(std::string_view pattern) {
  PatternScanner scanner(pattern);
  int depth = 0;
  std::optional<std::size_t> group;
  while (!scanner.done()) {
    const std::size_t at = scanner.position();
    const std::string_view token = scanner.next();
    if (scanner.escaped()) {
      const char e = token.size() > 1 ? token[1] : '\0';
      if (e == 'Q' || e == 'E' || e == 'K' || e == 'G') return std::nullopt;
      const bool backReference = (e >= '1' && e <= '9') || e == 'g' || e == 'k';
      if (backReference && group && at > *group) return std::nullopt;
      continue;
    }
    if (!scanner.outside()) continue;
    const char c = token[0];
    if (c == '(') {
      const std::string_view rest = pattern.substr(at);
      if (rest.starts_with("(*") || (rest.starts_with("(?") && !rest.starts_with("(?:"))) return std::nullopt;
      if (depth == 0 && rest.starts_with("(.*)")) {
        if (group) return std::nullopt;
        group = at;
      }
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return std::nullopt;
    }
  }
  if (!group) return std::nullopt;
  GreedySplit split{std::string(pattern.substr(0, *group)), std::string(pattern.substr(*group + 4))};
  if (!split.after.empty() && std::string_view("*+?{").find(split.after[0]) != std::string_view::npos) {
    return std::nullopt;
  }
  return split;
}

// The start of the last place where re matches, found from the end of the text backwards in growing
// windows so that a closing marker near the end costs only a short scan.
std::optional<const char*> lastMatchStart(const boost::regex& re, const char* begin, const char* end,
                                          SearchBudget& budget) {
  std::size_t window = 4096;
  for (;;) {
    const char* from = static_cast<std::size_t>(end - begin) > window ? end - window : begin;
    std::optional<const char*> last;
    CountedMatch m;
    for (const char* pos = from;;) {
      const auto flags = pos == begin ? boost::match_default : boost::match_default | boost::match_prev_avail;
      if (!countedSearch(pos, end, m, re, flags, budget)) break;
      last = m[0].first.base();
      if (*last == end) break;
      pos = *last + 1;  // the next start may overlap this match
    }
    if (last || from == begin) return last;
    window *= 8;
  }
}

// Group 1 of BEFORE(.*)AFTER without backtracking over the text: the greedy group always ends where
// AFTER last matches, so the answer is the leftmost BEFORE that ends by then. Throws BudgetSpent.
std::string captureBySplit(const GreedySplit& split, std::string_view text, SyntaxFlags flags,
                           SearchBudget& budget) {
  const auto before = compile(split.before, flags);
  const auto after = compile(split.after, flags);
  if (!before.re || !after.re || before.re->mark_count() != 0) return {};
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto close = lastMatchStart(*after.re, begin, end, budget);
  if (!close) return {};
  auto searchFlags = boost::match_default;
  if (*close != end) searchFlags |= boost::match_not_eob | boost::match_not_eol;
  CountedMatch m;
  if (!countedSearch(begin, *close, m, *before.re, searchFlags, budget)) return {};
  return groupText(m[0].second.base(), *close);
}

// How deep a pattern nests its groups, counting only parentheses outside bracket classes and escapes.
int groupDepth(std::string_view pattern) {
  PatternScanner scanner(pattern);
  int depth = 0, deepest = 0;
  while (!scanner.done()) {
    const std::string_view token = scanner.next();
    if (scanner.escaped() || !scanner.outside()) continue;
    if (token[0] == '(') deepest = std::max(deepest, ++depth);
    if (token[0] == ')' && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

std::string patternRefusal(std::string_view pattern) {
  if (pattern.data() == nullptr) return {};
  // Looked for as plain bytes, so that no reading of escapes or classes can hide one from the check.
  if (pattern.find("(?#") != std::string_view::npos) return "含有注释组“(?#”";
  if (pattern.size() > maxPatternBytes)
    return "长 " + std::to_string(pattern.size()) + " 字节，超过了 " + std::to_string(maxPatternBytes) + " 字节";
  if (groupDepth(pattern) > maxGroupDepth) return "分组嵌套超过了 " + std::to_string(maxGroupDepth) + " 层";
  return {};
}

int unboundedRepeats(std::string_view pattern) {
  if (pattern.data() == nullptr) return 0;
  PatternScanner scanner(pattern);
  int repeats = 0;
  while (!scanner.done()) {
    const std::size_t at = scanner.position();
    const std::string_view token = scanner.next();
    if (scanner.escaped() || !scanner.outside()) continue;
    if (token == "*" || token == "+") {
      ++repeats;
    } else if (token == "{") {
      const std::size_t close = pattern.find('}', at);
      if (close != std::string_view::npos && pattern.substr(at, close - at).ends_with(",")) ++repeats;
    }
  }
  return repeats;
}

RegexCaptureResult regexCaptureResult(std::string_view pattern, std::string_view text, bool caseSensitive) {
  if (text.data() == nullptr) text = "";
  RegexCaptureResult result;
  try {
    SyntaxFlags flags = boost::regex::perl | boost::regex::mod_s;
    if (!caseSensitive) flags |= boost::regex::icase;
    const Compiled compiled = compile(pattern, flags);
    if (!compiled.re) {
      result.outcome = compiled.outcome;
      result.problem = compiled.problem;
      return result;
    }
    try {
      SearchBudget budget(text.size());
      CountedMatch m;
      if (!countedSearch(text.data(), text.data() + text.size(), m, *compiled.re, boost::match_default, budget))
        return result;
      if (m.size() >= 2 && m[1].matched) result.group = groupText(m[1].first.base(), m[1].second.base());
      return result;
    } catch (const BudgetSpent&) {
    } catch (const std::exception&) {
      // The engine's own limit on backtracking or on its stack.
    }
    // The common one-group shape has an answer that needs no backtracking, found on a budget of its
    // own.
    if (const auto split = splitAtGreedyGroup(pattern)) {
      try {
        SearchBudget budget(text.size());
        result.group = captureBySplit(*split, text, flags, budget);
        return result;
      } catch (const BudgetSpent&) {
      } catch (const std::exception&) {
      }
    }
    result.outcome = RegexOutcome::GaveUp;
    result.problem = gaveUpText(text.size());
    return result;
  } catch (...) {
    log::caught("regular expression search");
    result.outcome = RegexOutcome::GaveUp;
    result.group.clear();
    result.problem = "匹配时内存不足";
    return result;
  }
}

std::string regexCapture(std::string_view pattern, std::string_view text, bool caseSensitive) {
  return regexCaptureResult(pattern, text, caseSensitive).group;
}

struct RegexMatcher::State {
  struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool matched = false;
  };
  struct Match {
    Span whole;
    std::vector<Span> groups;
  };
  std::string pattern;
  std::string subject;
  std::vector<Match> matches;
};

namespace {

// "." of a line-oriented pattern matches everything but a line feed (a carriage return included),
// which no engine flag expresses exactly.
std::string withLineDots(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  PatternScanner scanner(pattern);
  while (!scanner.done()) {
    const std::string_view token = scanner.next();
    if (token == "." && scanner.outside()) {
      out += "[^\\n]";
    } else {
      out.append(token);
    }
  }
  return out;
}

}  // namespace

RegexMatcher::RegexMatcher() = default;
RegexMatcher::~RegexMatcher() = default;
RegexMatcher::RegexMatcher(const RegexMatcher&) = default;
RegexMatcher& RegexMatcher::operator=(const RegexMatcher&) = default;

bool RegexMatcher::execute(std::string_view pattern, std::string_view subject, bool caseSensitive,
                           bool multiline, bool global, bool quotePlaceholder) {
  std::shared_ptr<State> next;
  try {
    // A fresh state, so that copies made earlier keep the matches they share.
    next = std::make_shared<State>();
    next->pattern = quotePlaceholder ? expandQuotePlaceholder(pattern) : std::string(pattern);
    next->subject = std::string(subject);
    state_ = next;

    SyntaxFlags flags = boost::regex::ECMAScript | boost::regex::no_mod_s;
    if (!caseSensitive) flags |= boost::regex::icase;
    if (!multiline) flags |= boost::regex::no_mod_m;
    const Compiled compiled = compile(withLineDots(next->pattern), flags, next->pattern);
    if (!compiled.re) return false;

    const char* begin = next->subject.data();
    const char* end = begin + next->subject.size();
    SearchBudget budget(next->subject.size());
    const auto offset = [begin](const CountedIterator& at) { return static_cast<std::size_t>(at.base() - begin); };
    std::vector<State::Match> found;
    using Iterator = boost::regex_iterator<CountedIterator>;
    for (Iterator it(CountedIterator(begin, &budget), CountedIterator(end, &budget), *compiled.re), last; it != last;
         ++it) {
      const CountedMatch& m = *it;
      State::Match match;
      match.whole = {offset(m[0].first), offset(m[0].second) - offset(m[0].first), true};
      for (std::size_t j = 1; j < m.size(); ++j) {
        if (m[j].matched) {
          match.groups.push_back({offset(m[j].first), offset(m[j].second) - offset(m[j].first), true});
        } else {
          match.groups.push_back({});
        }
      }
      found.push_back(std::move(match));
      if (!global) break;
    }
    next->matches = std::move(found);
    return true;
  } catch (...) {
    // A search that gave up (on its budget or the engine's limits) counts as not run; the new state
    // never received its matches.
    log::caught("regular expression search");
    if (state_ != next) state_.reset();
    return false;
  }
}

std::string RegexMatcher::patternText() const { return state_ ? state_->pattern : std::string(); }

int RegexMatcher::matchCount() const { return state_ ? static_cast<int>(state_->matches.size()) : 0; }

std::string RegexMatcher::matchText(int i, long* position) const {
  if (position) *position = -1;
  if (!state_ || i < 1 || i > matchCount()) return {};
  const State::Span& span = state_->matches[static_cast<std::size_t>(i - 1)].whole;
  if (position) *position = static_cast<long>(span.offset);
  return state_->subject.substr(span.offset, span.length);
}

std::string RegexMatcher::groupText(int i, int j, long* position) const {
  if (position) *position = -1;
  if (!state_ || i < 1 || i > matchCount() || j < 1) return {};
  const auto& groups = state_->matches[static_cast<std::size_t>(i - 1)].groups;
  if (static_cast<std::size_t>(j) > groups.size()) return {};
  const State::Span& span = groups[static_cast<std::size_t>(j - 1)];
  if (!span.matched) return {};
  if (position) *position = static_cast<long>(span.offset);
  return state_->subject.substr(span.offset, span.length);
}

int RegexMatcher::groupCount() const {
  if (!state_ || state_->matches.empty()) return 0;
  return static_cast<int>(state_->matches.front().groups.size());
}

}  // namespace util
