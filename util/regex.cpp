#include "util/regex.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/regex.hpp>

#include "util/text.h"

namespace util {

namespace {

using SyntaxFlags = boost::regex_constants::syntax_option_type;

// Copied in one piece, with room for the few closing characters that callers append to a page state.
std::string groupText(const char* first, const char* last) {
  std::string text;
  text.reserve(static_cast<std::size_t>(last - first) + 16);
  text.append(first, last);
  return text;
}

std::optional<boost::regex> compile(std::string_view pattern, SyntaxFlags flags) {
  if (pattern.data() == nullptr) pattern = "";
  try {
    return boost::regex(pattern.data(), pattern.data() + pattern.size(), flags);
  } catch (const std::exception&) {
    return std::nullopt;
  }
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
std::optional<const char*> lastMatchStart(const boost::regex& re, const char* begin, const char* end) {
  std::size_t window = 4096;
  for (;;) {
    const char* from = static_cast<std::size_t>(end - begin) > window ? end - window : begin;
    std::optional<const char*> last;
    boost::cmatch m;
    for (const char* pos = from;;) {
      const auto flags = pos == begin ? boost::match_default : boost::match_default | boost::match_prev_avail;
      if (!boost::regex_search(pos, end, m, re, flags)) break;
      last = m[0].first;
      if (m[0].first == end) break;
      pos = m[0].first + 1;  // the next start may overlap this match
    }
    if (last || from == begin) return last;
    window *= 8;
  }
}

// Group 1 of BEFORE(.*)AFTER without backtracking over the text: the greedy group always ends where
// AFTER last matches, so the answer is the leftmost BEFORE that ends by then.
std::string captureBySplit(const GreedySplit& split, std::string_view text, SyntaxFlags flags) {
  const auto before = compile(split.before, flags);
  const auto after = compile(split.after, flags);
  if (!before || !after || before->mark_count() != 0) return {};
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto close = lastMatchStart(*after, begin, end);
  if (!close) return {};
  auto searchFlags = boost::match_default;
  if (*close != end) searchFlags |= boost::match_not_eob | boost::match_not_eol;
  boost::cmatch m;
  if (!boost::regex_search(begin, *close, m, *before, searchFlags)) return {};
  return groupText(m[0].second, *close);
}

}  // namespace

std::string regexCapture(std::string_view pattern, std::string_view text, bool caseSensitive) {
  if (text.data() == nullptr) text = "";
  try {
    SyntaxFlags flags = boost::regex::perl | boost::regex::mod_s;
    if (!caseSensitive) flags |= boost::regex::icase;
    const auto re = compile(pattern, flags);
    if (!re) return {};
    try {
      boost::cmatch m;
      if (!boost::regex_search(text.data(), text.data() + text.size(), m, *re)) return {};
      if (m.size() < 2 || !m[1].matched) return {};
      return groupText(m[1].first, m[1].second);
    } catch (const std::exception&) {
      // The engine gave up (too much backtracking or stack); the common one-group shape has an answer
      // that needs no backtracking.
      const auto split = splitAtGreedyGroup(pattern);
      return split ? captureBySplit(*split, text, flags) : std::string();
    }
  } catch (...) {
    return {};
  }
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
    const auto re = compile(withLineDots(next->pattern), flags);
    if (!re) return false;

    const char* begin = next->subject.data();
    const char* end = begin + next->subject.size();
    std::vector<State::Match> found;
    for (boost::cregex_iterator it(begin, end, *re), last; it != last; ++it) {
      const boost::cmatch& m = *it;
      State::Match match;
      match.whole = {static_cast<std::size_t>(m[0].first - begin), static_cast<std::size_t>(m[0].length()), true};
      for (std::size_t j = 1; j < m.size(); ++j) {
        if (m[j].matched) {
          match.groups.push_back(
              {static_cast<std::size_t>(m[j].first - begin), static_cast<std::size_t>(m[j].length()), true});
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
    // A search the engine gave up on counts as not run; the new state never received its matches.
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
