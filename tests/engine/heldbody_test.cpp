#include "engine/heldbody.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(HeldBody, TakesItsMemoryFromTheBudgetAndGivesItBack) {
  auto budget = std::make_shared<BodyBudget>(1 << 20);
  std::string piece(100'000, 'x');
  struct Case {
    const char* what;
    std::size_t expected;  // 0: length unknown
    int pieces;
  };
  const Case cases[] = {
      {"length unknown", 0, 5},
      {"length known", 500'000, 5},
      {"more than its length said", 300'000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldBody body(budget);
    if (c.expected) {
      ASSERT_TRUE(body.expect(c.expected));
    }
    for (int i = 0; i < c.pieces; ++i) ASSERT_TRUE(body.append(piece.data(), piece.size()));
    EXPECT_GE(budget->used(), body.size());
    BudgetShare share;
    std::string whole = body.take(share);
    EXPECT_EQ(whole.size(), piece.size() * c.pieces);
    EXPECT_EQ(whole.find_first_not_of('x'), std::string::npos);
    EXPECT_GE(share.bytes(), whole.size());
    EXPECT_EQ(budget->used(), share.bytes());  // the share carries the body's part on
    share.release();
    EXPECT_EQ(budget->used(), 0u);
  }
}

TEST(HeldBody, ABodyThatWouldPassTheBudgetIsRefusedAndOthersGoOn) {
  auto budget = std::make_shared<BodyBudget>(1 << 20);
  HeldBody first(budget), second(budget), third(budget);
  // A declared length takes nothing until its bytes come, so that lengths declared and never
  // sent cannot starve the bodies that do come; one that could never fit is refused at once.
  ASSERT_TRUE(first.expect(700'000));
  ASSERT_TRUE(second.expect(700'000));
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_FALSE(third.expect(2 << 20));
  std::string piece(100'000, 'y');
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(first.append(piece.data(), piece.size()));
  bool refused = false;
  for (int i = 0; i < 10 && !refused; ++i) refused = !second.append(piece.data(), piece.size());
  EXPECT_TRUE(refused);  // refused once its bytes would pass
  EXPECT_LE(budget->used(), 1u << 20);
  first.clear();
  second.clear();
  EXPECT_EQ(budget->used(), 0u);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(third.append(piece.data(), piece.size()));
  third.clear();
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace engine
