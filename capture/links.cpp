/*
 * Sorts pasted text into links and refusals, picks product addresses out of a page's hrefs, and
 * hands queued links out first in, first out. The queue checks no address itself, so callers
 * filter before add. It takes no lock either, so its calls belong on one thread or under the
 * caller's lock.
 */
#include "capture/links.h"

#include <algorithm>
#include <set>

#include "capture/pageanalysis.h"
#include "util/safename.h"
#include "util/text.h"

namespace capture {

PastedLinks readPastedLinks(std::string_view text) {
  PastedLinks pasted;
  std::set<std::string> seen;
  for (const std::string_view raw : util::textLines(text)) {
    const std::string line(util::trimmed(raw));
    if (line.empty()) continue;
    // A refused line is kept each time it occurs; seen drops repeats among the links only.
    if (!util::isSafeWebAddress(line))
      pasted.refused.push_back(line);
    else if (seen.insert(line).second)
      pasted.links.push_back(line);
  }
  return pasted;
}

std::string refusedLinksText(const std::vector<std::string>& refused) {
  if (refused.empty()) return {};
  std::string text = "不是网页地址，没有打开：";
  for (std::size_t i = 0; i < refused.size(); ++i) text += (i ? "、" : "") + refused[i];
  return text;
}

void LinkQueue::add(const std::vector<std::string>& addresses, int source) {
  // A finished run restarts the count: after 3 / 3, adding two links gives 0 / 2, not 3 / 5. While
  // links still wait, the total just grows.
  if (waiting_.empty() && opened_ == total_) opened_ = total_ = 0;
  for (const std::string& address : addresses) waiting_.push_back({address, source});
  total_ += addresses.size();
}

bool LinkQueue::next(Link& link) {
  if (waiting_.empty()) return false;
  link = std::move(waiting_.front());
  waiting_.pop_front();
  ++opened_;
  return true;
}

std::vector<LinkQueue::Link> LinkQueue::takeWaiting() {
  std::vector<Link> links(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  opened_ = total_ = 0;
  return links;
}

std::string LinkQueue::progressText() const {
  return "正在打开链接 " + std::to_string(opened_) + " / " + std::to_string(total_);
}

std::vector<std::string> productLinks(const std::vector<std::string>& hrefs, const util::PageRules& product,
                                      const std::set<std::string>& listed) {
  std::vector<std::string> links;
  std::set<std::string> seen;
  for (const std::string& href : hrefs) {
    // The limit counts accepted links, not hrefs looked at.
    if (links.size() == maxProductLinks) break;
    // Cut before the checks, so p#a and p#b count as one page; without a "#", find gives npos and
    // the whole address stays. Entries of listed must have no fragment to match.
    const std::string address = href.substr(0, href.find('#'));
    if (!util::isSafeWebAddress(address) || !hasPageMarker(address, product)) continue;
    if (listed.count(address) || !seen.insert(address).second) continue;
    links.push_back(address);
  }
  return links;
}

std::string noPageDataText(const std::string& link) { return "没有抓到页面数据：" + link; }

}  // namespace capture
