#pragma once
// Token buckets by key (a token's hash, a client address), in this process's memory: a
// request rate is a matter of one process's load. Credit and concurrency live in the database.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dictova::relay {

struct RateLimit {
    double per_second = 1.0;
    double burst = 1.0;
};

class RateLimiter {
public:
    explicit RateLimiter(RateLimit limit) : limit_(limit) {}
    // Takes one request from `key`'s bucket; false when it is empty.
    bool allow(const std::string& key, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };
    RateLimit limit_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace dictova::relay
