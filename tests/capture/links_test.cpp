// Links pasted for Fetchora's own browser: which lines are opened, which are refused, and the
// queue's count of K of N.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/links.h"

namespace {

TEST(PastedLinks, OnlyWebAddressesAreTaken) {
  const capture::PastedLinks pasted = capture::readPastedLinks(
      "https://mobile.yangkeduo.com/goods.html?goods_id=1\r\n"
      "  http://shop.test/live_room.html?id=2  \n"
      "\n"
      "javascript:alert(1)\n"
      "file:///etc/passwd\n"
      "data:text/html,<b>x</b>\n"
      "JavaScript:void(0)\n"
      "shop.test/goods.html\n"
      "https://mobile.yangkeduo.com/goods.html?goods_id=1\n"
      "HTTPS://shop.test/a b\n");
  EXPECT_EQ(pasted.links, (std::vector<std::string>{"https://mobile.yangkeduo.com/goods.html?goods_id=1",
                                                    "http://shop.test/live_room.html?id=2"}));
  EXPECT_EQ(pasted.refused, (std::vector<std::string>{"javascript:alert(1)", "file:///etc/passwd",
                                                      "data:text/html,<b>x</b>", "JavaScript:void(0)",
                                                      "shop.test/goods.html", "HTTPS://shop.test/a b"}));
  EXPECT_EQ(capture::refusedLinksText({"javascript:alert(1)", "file:///etc/passwd"}),
            "不是网页地址，没有打开：javascript:alert(1)、file:///etc/passwd");
  EXPECT_EQ(capture::refusedLinksText({}), "");
}

TEST(LinkQueue, CountsKOfNUntilItIsEmptyAgain) {
  capture::LinkQueue queue;
  capture::LinkQueue::Link link;
  EXPECT_FALSE(queue.next(link));
  queue.add({"https://a.test/1", "https://a.test/2"}, 0);
  ASSERT_TRUE(queue.next(link));
  EXPECT_EQ(link.address, "https://a.test/1");
  EXPECT_EQ(queue.progressText(), "正在打开链接 1 / 2");
  // Links added while it runs join the same run.
  queue.add({"https://a.test/3"}, 2);
  ASSERT_TRUE(queue.next(link));
  EXPECT_EQ(queue.progressText(), "正在打开链接 2 / 3");
  ASSERT_TRUE(queue.next(link));
  EXPECT_EQ(link.source, 2);
  EXPECT_EQ(queue.progressText(), "正在打开链接 3 / 3");
  EXPECT_TRUE(queue.empty());
  // A new run counts from 1.
  queue.add({"https://a.test/4", "https://a.test/5", "https://a.test/6"}, 1);
  ASSERT_TRUE(queue.next(link));
  EXPECT_EQ(queue.progressText(), "正在打开链接 1 / 3");
  const std::vector<capture::LinkQueue::Link> back = queue.takeWaiting();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].address, "https://a.test/5");
  EXPECT_EQ(back[1].source, 1);
  EXPECT_TRUE(queue.empty());
  queue.add({"https://a.test/7"}, 0);
  ASSERT_TRUE(queue.next(link));
  EXPECT_EQ(queue.progressText(), "正在打开链接 1 / 1");
}

TEST(ProductLinks, EachProductPageOnceUpToTheLimitTheListedLeftOut) {
  util::PageRules product;
  product.pageMarker = "goods.html";
  const std::vector<std::string> hrefs = {
      "https://shop.test/goods.html?goods_id=1",     "https://shop.test/goods.html?goods_id=1#reviews",
      "https://shop.test/goods.html?goods_id=2",     "https://shop.test/search.html?q=cup",
      "javascript:location='goods.html'",            "file:///goods.html",
      "https://shop.test/goods.html?goods_id=3",     "https://shop.test/goods.html?goods_id=4 x"};
  EXPECT_EQ(capture::productLinks(hrefs, product, {"https://shop.test/goods.html?goods_id=2"}),
            (std::vector<std::string>{"https://shop.test/goods.html?goods_id=1", "https://shop.test/goods.html?goods_id=3"}));
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("https://shop.test/goods.html?goods_id=" + std::to_string(i));
  const std::vector<std::string> taken = capture::productLinks(many, product, {});
  ASSERT_EQ(taken.size(), capture::maxProductLinks);
  EXPECT_EQ(taken.back(), "https://shop.test/goods.html?goods_id=499");
}

}  // namespace
