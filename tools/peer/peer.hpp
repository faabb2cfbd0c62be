#pragma once
// What the peer knows and remembers: the script the test gave it (merged over defaults), the
// accounts, and the log of everything it received. One thread touches it; no locks.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dictova::peer {

using Json = nlohmann::json;

struct Options {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    std::string tls_cert;  // PEM chain; with tls_key, connections that start with TLS get it
    std::string tls_key;
    std::string releases_dir;
    Json script = Json::object();
    Json accounts = Json::object();  // from the command line, merged under the script's
    bool quiet = false;
    std::chrono::milliseconds delay{0};  // one way, through the relay; 0: no relay
};

class Peer {
public:
    explicit Peer(Options options);

    const Options& options() const { return options_; }

    // Replaces the script (merged over the defaults when read).
    void set_script(Json script);
    const Json& script() const { return script_; }

    // Settings of the n-th recognition session / polish call (0-based): defaults, then the
    // script's section, then its "sessions"[n] entry, each merged over the one before.
    Json asr_settings(std::size_t n) const;
    Json polish_settings(std::size_t n) const;
    Json section(const char* name) const;  // "accounts", "release", "routes": defaults ← script

    std::size_t next_asr_session() { return asr_count_++; }
    std::size_t next_polish_call() { return polish_count_++; }

    // Accounts: invites map codes to tokens; tokens carry code_masked and credits.
    std::optional<std::string> redeem(const std::string& code) const;
    std::optional<Json> account(const std::string& token) const;

    // The log: each entry stays live (a session fills its entry as it goes).
    std::shared_ptr<Json> log_asr(Json entry);
    // A connection as it opens: {"id", "tls", "requests"}; one whose first request goes to the
    // control API is left out of the log.
    std::shared_ptr<Json> log_connection(bool tls);
    void log_http(Json entry);
    Json log() const;
    void reset_log();

    void say(const std::string& line) const;  // one line on stderr unless quiet

private:
    Options options_;
    Json script_ = Json::object();
    std::size_t asr_count_ = 0;
    std::size_t polish_count_ = 0;
    std::size_t connection_count_ = 0;
    std::vector<std::shared_ptr<Json>> asr_log_;
    std::vector<std::shared_ptr<Json>> connection_log_;
    Json http_log_ = Json::array();
};

// "Bearer abc" → "abc".
std::optional<std::string> bearer(const std::string& authorization);

}  // namespace dictova::peer
