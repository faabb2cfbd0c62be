#pragma once
// What every request of a running relay shares: its settings, the ledger, the secret, the rate
// limits (per process) and the figures for --metrics.

#include "ledger.hpp"
#include "metrics.hpp"
#include "rate_limit.hpp"
#include "secrets.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace dictova::relay {

struct ServeOptions {
    std::string listen = "127.0.0.1:8443";
    std::string tls_cert, tls_key;
    std::string releases_dir;
    std::string metrics_listen;
    std::string instance;  // names this process's sessions; default host name and listen address
    std::size_t threads = 4;

    // The services relayed to, and the operator's keys for them.
    std::string asr_endpoint = "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async";
    std::string ark_endpoint = "https://ark.cn-beijing.volces.com/api/v3/responses";
    std::string app_key, access_key, resource_id = "volc.seedasr.sauc.duration";
    std::string ark_key, ark_model;

    SessionLimits limits;
    Millis polish_cost = 0;
    RateLimit token_rate{5.0, 30.0};           // requests per second and burst, per token
    RateLimit redeem_rate{10.0 / 60.0, 10.0};  // redeem attempts per second and burst, per address

    std::chrono::milliseconds record_every{1'000};
    std::chrono::milliseconds client_idle{15'000};    // no frame from the client while it still sends audio
    std::chrono::milliseconds upstream_idle{30'000};  // no frame from the service once the audio is closed
    std::chrono::milliseconds upstream_connect{5'000};
    std::chrono::milliseconds request_timeout{15'000};  // one HTTP request, head and body
    std::chrono::milliseconds polish_timeout{15'000};
    std::size_t max_frame = 64 * 1024;  // one WebSocket message from the client
    std::size_t max_pcm = 64 * 1024;    // one audio packet's PCM once decompressed (2 s)
    std::size_t max_body = 256 * 1024;  // one HTTP request body
};

struct Service {
    Service(ServeOptions o, Ledger& l, Secret s) : options(std::move(o)), ledger(l), secret(std::move(s)) {}

    ServeOptions options;
    Ledger& ledger;
    Secret secret;
    Metrics metrics;
    RateLimiter per_token{options.token_rate};
    RateLimiter per_address{options.redeem_rate};
};

Millis now_ms();

}  // namespace dictova::relay
