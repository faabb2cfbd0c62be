/*
 * Turns the relay's running counters into one text page that Prometheus can scrape. Each figure is
 * an atomic that request handlers may change during rendering, so a page is not a snapshot of a
 * single moment: related figures can differ by a request or so. Durations are counted in whole
 * milliseconds or microseconds and become seconds only here.
 */
#include "metrics.hpp"

#include <fmt/format.h>

namespace dictova::relay {

std::string Metrics::render() const {
    std::string out;
    // Writes the HELP and TYPE lines once per metric and then its samples, which must already end
    // in a newline.
    auto metric = [&](const char* name, const char* type, const char* help, const std::string& samples) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{}", name, help, name, type, samples);
    };
    auto one = [](const char* name, auto value) { return fmt::format("{} {}\n", name, value); };
    metric("dictova_relay_sessions_open", "gauge", "Recognition sessions open now.",
           one("dictova_relay_sessions_open", sessions_open.load()));
    metric("dictova_relay_sessions_total", "counter", "Recognition sessions opened.",
           one("dictova_relay_sessions_total", sessions_total.load()));
    metric("dictova_relay_audio_seconds_total", "counter", "Seconds of audio forwarded to the speech service.",
           one("dictova_relay_audio_seconds_total", static_cast<double>(audio_ms.load()) / 1000.0));
    metric("dictova_relay_credits_charged_seconds_total", "counter", "Credit settled as spent, in seconds.",
           one("dictova_relay_credits_charged_seconds_total", static_cast<double>(charged_ms.load()) / 1000.0));
    metric("dictova_relay_polish_requests_total", "counter", "Polishing requests relayed.",
           one("dictova_relay_polish_requests_total", polish_total.load()));
    // A summary without quantiles: sum divided by count gives the mean. A sum of 2,500,000 µs over
    // 5 connects is printed as 2.5 and 5, a mean of half a second.
    metric("dictova_relay_upstream_connect_seconds", "summary", "Time to open a session with the speech service.",
           fmt::format("dictova_relay_upstream_connect_seconds_sum {}\ndictova_relay_upstream_connect_seconds_count {}\n",
                       static_cast<double>(upstream_connect_us.load()) / 1e6, upstream_connects.load()));
    // Indexed by RefusalReason, so the names must keep the enum's order, and a new reason needs
    // its name here or the loop reads past the end.
    static constexpr const char* kReasons[] = {"token", "credit", "concurrency", "rate", "upstream", "bad_request"};
    std::string refused;
    for (int i = 0; i < static_cast<int>(RefusalReason::Count); ++i)
        refused += fmt::format("dictova_relay_refusals_total{{reason=\"{}\"}} {}\n", kReasons[i], refusals[i].load());
    metric("dictova_relay_refusals_total", "counter", "Requests refused, by reason.", refused);
    return out;
}

}  // namespace dictova::relay
