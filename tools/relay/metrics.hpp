#pragma once
// The figures --metrics serves, in the Prometheus text format.

#include <atomic>
#include <cstdint>
#include <string>

namespace dictova::relay {

enum class RefusalReason { Token, Credit, Concurrency, Rate, Upstream, BadRequest, Count };

struct Metrics {
    std::atomic<std::int64_t> sessions_open{0};
    std::atomic<std::uint64_t> sessions_total{0};
    std::atomic<std::uint64_t> audio_ms{0};    // forwarded to the speech service
    std::atomic<std::uint64_t> charged_ms{0};  // settled as spent
    std::atomic<std::uint64_t> polish_total{0};
    std::atomic<std::uint64_t> upstream_connects{0};
    std::atomic<std::uint64_t> upstream_connect_us{0};  // summed
    std::atomic<std::uint64_t> refusals[static_cast<int>(RefusalReason::Count)]{};

    void refused(RefusalReason r) { refusals[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed); }
    std::string render() const;
};

}  // namespace dictova::relay
