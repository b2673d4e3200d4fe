#include "engine/heldbody.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace engine {

namespace {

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
      std::size_t room = std::clamp(size_, firstBlock, largestBlock);
      if (!share_.grow(room)) return false;
      void* mapped = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) {
        share_.shrink(room);
        return false;
      }
      blocks_.push_back(Block{static_cast<char*>(mapped), 0, room});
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

void HeldBody::freeBlocks() {
  for (Block& block : blocks_) ::munmap(block.data, block.room);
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
    ::munmap(block.data, block.room);
    block.data = nullptr;
  }
  blocks_.clear();
  size_ = 0;
  share = share_.handOver();
  return out;
}

}  // namespace engine
