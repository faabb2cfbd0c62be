#include "rate_limit.hpp"

#include <algorithm>

namespace dictova::relay {

bool RateLimiter::allow(const std::string& key, std::chrono::steady_clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const auto refill = [&](Bucket& b) {
        const double elapsed = std::chrono::duration<double>(now - b.at).count();
        b.tokens = std::min(limit_.burst, b.tokens + elapsed * limit_.per_second);
        b.at = now;
    };
    // Full buckets say nothing a fresh one would not: dropped so that the map stays small.
    if (buckets_.size() > 10'000)
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            refill(it->second);
            it = it->second.tokens >= limit_.burst ? buckets_.erase(it) : std::next(it);
        }
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{limit_.burst, now});
    if (!fresh) refill(it->second);
    if (it->second.tokens < 1.0) return false;
    it->second.tokens -= 1.0;
    return true;
}

}  // namespace dictova::relay
