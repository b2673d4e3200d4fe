#include "engine/heldbody.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace engine {

namespace {

// A body's first block comes from the heap: most held bodies (a page's requests, small API
// answers) fit it, and a mapping made and unmade for each of them costs two system calls and
// its page faults. Longer bodies go on in blocks mapped on their own.
constexpr std::size_t heapBlock = 16 * 1024;
constexpr std::size_t firstBlock = 64 * 1024;
constexpr std::size_t largestBlock = 4 * 1024 * 1024;

}  // namespace

bool BodyBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BudgetShare::release() {
  if (budget_ && bytes_ > 0) budget_->give(bytes_);
  bytes_ = 0;
}

bool BudgetShare::grow(std::size_t n) {
  if (!budget_) return true;
  if (!budget_->take(n)) return false;
  bytes_ += n;
  return true;
}

void BudgetShare::shrink(std::size_t n) {
  n = std::min(n, bytes_);
  if (budget_) budget_->give(n);
  bytes_ -= n;
}

bool HeldBody::append(const char* data, std::size_t n) {
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().size == blocks_.back().room) {
      // Blocks grow with the body, so a short body takes little and a long one few blocks.
      bool onHeap = blocks_.empty();
      std::size_t room = onHeap ? heapBlock : std::clamp(size_, firstBlock, largestBlock);
      if (!share_.grow(room)) return false;
      void* mapped = onHeap ? ::operator new(room, std::nothrow)
                            : ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED || mapped == nullptr) {
        share_.shrink(room);
        return false;
      }
      if (!onHeap && blocks_.size() == 1 && blocks_.front().onHeap) {
        // The body outgrew the heap block: its bytes move to the first mapped one, so that a
        // long body has the mapped blocks alone, every one given back when it goes.
        Block& first = blocks_.front();
        std::memcpy(mapped, first.data, first.size);
        std::size_t moved = first.size;
        freeBlock(first);
        share_.shrink(heapBlock);
        first = Block{static_cast<char*>(mapped), moved, room, false};
      } else {
        blocks_.push_back(Block{static_cast<char*>(mapped), 0, room, onHeap});
      }
    }
    Block& block = blocks_.back();
    std::size_t part = std::min(n, block.room - block.size);
    std::memcpy(block.data + block.size, data, part);
    block.size += part;
    data += part;
    n -= part;
    size_ += part;
  }
  return true;
}

void HeldBody::freeBlock(Block& block) {
  if (block.onHeap) ::operator delete(block.data);
  else ::munmap(block.data, block.room);
  block.data = nullptr;
}

void HeldBody::freeBlocks() {
  for (Block& block : blocks_) freeBlock(block);
  blocks_.clear();
}

void HeldBody::clear() {
  freeBlocks();
  size_ = 0;
  share_.release();
}

std::string HeldBody::take(BudgetShare& share) {
  // Each block goes as soon as it is copied, so that the body is in memory about once.
  std::string out;
  out.reserve(size_);
  for (Block& block : blocks_) {
    out.append(block.data, block.size);
    freeBlock(block);
  }
  blocks_.clear();
  size_ = 0;
  share = share_.handOver();
  return out;
}

}  // namespace engine
