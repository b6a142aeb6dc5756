#include "mcp/secrets/RateLimiter.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace varn::mcp {

RateLimiter::RateLimiter(int limit, double windowSeconds) : limit_(limit), window_(windowSeconds) {}

namespace {

// Drops every hit not strictly later than the cutoff, wherever it stands: hits are appended in
// call order, and a wall clock may step back, so the list need not be sorted.
void prune(std::deque<double>& hits, double cutoff) {
  std::erase_if(hits, [cutoff](double hit) { return !(hit > cutoff); });
}

}  // namespace

void RateLimiter::sweepLocked(double cutoff) {
  if (hits_.size() < sweepAt_) return;
  for (auto it = hits_.begin(); it != hits_.end();) {
    prune(it->second, cutoff);
    it = it->second.empty() ? hits_.erase(it) : std::next(it);
  }
  sweepAt_ = std::max(kMinSweepKeys, 2 * hits_.size());
}

void RateLimiter::checkAll(std::span<const Hits> hits, double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double cutoff = now - window_;
  sweepLocked(cutoff);
  for (const Hits& wanted : hits) {
    const auto entry = hits_.find(wanted.key);
    long long held = 0;
    if (entry != hits_.end()) {
      prune(entry->second, cutoff);
      held = static_cast<long long>(entry->second.size());
    }
    if (held + wanted.count > limit_) {
      // Nothing is recorded: a key this check left without hits goes, as check() drops it.
      for (const Hits& other : hits) {
        if (auto kept = hits_.find(other.key); kept != hits_.end() && kept->second.empty()) {
          hits_.erase(kept);
        }
      }
      throw RateLimitError::exceeded(std::string(wanted.key));
    }
  }
  for (const Hits& wanted : hits) {
    auto entry = hits_.find(wanted.key);
    if (entry == hits_.end()) entry = hits_.try_emplace(std::string(wanted.key)).first;
    entry->second.insert(entry->second.end(), static_cast<std::size_t>(wanted.count), now);
  }
}

void RateLimiter::check(const std::string& key, double now) {
  const Hits one{key, 1};
  checkAll(std::span(&one, 1), now);
}

std::size_t RateLimiter::keyCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_.size();
}

}  // namespace varn::mcp
