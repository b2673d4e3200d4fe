#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/rules.h"

// Links that the user pastes or gives on the command line, for Fetchora's own browser window to
// open one after another and capture as the engine's pages are captured.
namespace capture {

// A paste of one link a line: the lines that are plain http(s) addresses, in order and each once,
// and the other non-blank lines (javascript:, file:, data: and anything else), which are never
// opened.
struct PastedLinks {
  std::vector<std::string> links;
  std::vector<std::string> refused;
};
PastedLinks readPastedLinks(std::string_view text);

// "不是网页地址，没有打开：A、B" for refused lines; empty when there are none.
std::string refusedLinksText(const std::vector<std::string>& refused);

// The links waiting to be opened, each with the place it came from (the field it goes back to when
// the queue stops), and how far this run of the queue has come: K of N, where N counts every link
// added since the queue was last empty.
class LinkQueue {
public:
  struct Link {
    std::string address;
    int source = 0;
  };

  void add(const std::vector<std::string>& addresses, int source);
  // The next link to open; counts it as link K. Empty when none waits.
  bool next(Link& link);
  bool empty() const { return waiting_.empty(); }
  std::size_t waiting() const { return waiting_.size(); }
  // Takes every link not yet opened out of the queue, and ends the run.
  std::vector<Link> takeWaiting();
  // "正在打开链接 K / N" for the link opened last.
  std::string progressText() const;

private:
  std::deque<Link> waiting_;
  std::size_t opened_ = 0;
  std::size_t total_ = 0;
};

// The product pages among the links of a page (as its DOM gives them, absolute): plain web
// addresses holding the product marker, without their fragment, each once, in page order, at most
// maxProductLinks, and none whose address is in listed (the pages of the products in the list).
constexpr std::size_t maxProductLinks = 500;
std::vector<std::string> productLinks(const std::vector<std::string>& hrefs, const util::PageRules& product,
                                      const std::set<std::string>& listed);

// The text for a link whose page gave no page data: "没有抓到页面数据：LINK".
std::string noPageDataText(const std::string& link);

}  // namespace capture
