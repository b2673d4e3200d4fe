#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace engine {

// The bytes that every held and queued body of one engine run may take together.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  // False (and nothing taken) when n more bytes would pass the limit.
  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// A part of the budget, given back when it goes; it travels with a body to the handler.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(std::shared_ptr<BodyBudget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  BudgetShare(BudgetShare&& other) noexcept { *this = std::move(other); }
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare() { release(); }
  void release();
  // Takes n more bytes from the budget into this share; false when the budget has no room.
  bool grow(std::size_t n);
  // Gives n of this share's bytes back.
  void shrink(std::size_t n);
  // Whether n bytes could ever fit the budget.
  bool couldFit(std::size_t n) const { return !budget_ || n <= budget_->limit(); }
  std::size_t bytes() const { return bytes_; }
  // Hands all of this share's bytes to a new share of the same budget.
  BudgetShare handOver() { return BudgetShare(budget_, std::exchange(bytes_, 0)); }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;
};

// A body held while it streams through, its memory taken from the budget before it is used, as
// its bytes arrive: a length that is declared and never sent takes nothing. Past a first block
// from the heap it grows in blocks mapped on their own, so that memory freed goes back at once.
class HeldBody {
 public:
  HeldBody() = default;
  explicit HeldBody(std::shared_ptr<BodyBudget> budget) : share_(std::move(budget), 0) {}
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;
  ~HeldBody() { clear(); }
  // False when a body of this length could never fit the budget; takes nothing.
  bool expect(std::size_t length) const { return share_.couldFit(length); }
  // False when the budget has no room for it; what was held stays until clear().
  bool append(const char* data, std::size_t n);
  std::size_t size() const { return size_; }
  // Frees the memory and gives it back to the budget.
  void clear();
  // The body in one string; the share of the budget goes along to be given back when the body
  // has been dealt with.
  std::string take(BudgetShare& share);

 private:
  struct Block {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t room = 0;
    bool onHeap = false;
  };
  void freeBlock(Block& block);
  void freeBlocks();

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  BudgetShare share_;
};

}  // namespace engine
