/*
 * Works out how the services should behave and keeps what they received. Settings are merged
 * afresh on each read: built-in defaults, then command-line accounts, then the script, and for
 * recognition and polish the entry of the n-th session on top, so a new script takes effect from
 * the next read. Callers take n from the class's counters, then ask for the settings of that n.
 * Recognition and connection entries are shared pointers, so a holder can go on filling one; log()
 * copies them as they stand.
 */
#include "peer.hpp"

#include <cstdio>

namespace dictova::peer {

namespace {

// What the peer does when nobody says otherwise: a service that works.
const Json& defaults(const std::string& name) {
    static const Json all = {
        {"asr",
         {
             {"app_key", "test-app-key"},
             {"access_key", "test-access-key"},
             {"resource_id", "volc.seedasr.sauc.duration"},
             {"require_request_id", true},
             {"silent", false},
             {"logid", nullptr},  // null: a fresh one per session
             {"transcript", "今天天气不错,我们出去走走。"},
             {"chars_per_packet", 1.0},
             {"gzip", true},
             {"ack_packets", false},
             {"ping_packets", false},
             {"idle_timeout_ms", 8000},
             {"first", {{"send", "response"}}},
             {"events", Json::array()},
             {"final", {{"send", "final"}, {"delay_ms", 0}, {"keepalive_ms", 0}}},
         }},
        {"polish",
         {
             {"keys", {"test-ark-key"}},
             {"reply", "{input}"},
             {"reasoning", true},
             {"status", 200},
             {"delay_ms", 0},
         }},
        {"accounts",
         {
             {"invites", {{"DICTOVA-TEST", "test-token"}}},
             {"tokens", {{"test-token", {{"code_masked", "DI****ST"}, {"credits", 100.0}}}}},
         }},
        {"connections", {{"idle_close_ms", 0}}},
        {"release", Json::object()},
        {"routes", Json::object()},
    };
    // An unknown section name throws std::out_of_range here, so a new section needs an entry above
    // even if it is empty.
    return all.at(name);
}

// Objects merge member by member; any other value, null included, replaces.
Json merged(Json base, const Json& patch) {
    // A patch that is no object leaves the base as it was: a script with "asr": 5 still gets the
    // defaults.
    if (!patch.is_object()) return base;
    if (!base.is_object()) base = Json::object();
    for (const auto& [key, value] : patch.items()) {
        // Patching {"first": {"send": "response"}} with {"first": {"delay_ms": 5}} keeps send and
        // adds delay_ms; a "keys" array replaces the old list whole.
        if (value.is_object() && base.contains(key) && base[key].is_object()) base[key] = merged(base[key], value);
        else base[key] = value;
    }
    return base;
}

// The list is read from section, since out has lost it by then. With two entries, n = 2 and later
// get the shared settings alone.
Json with_session(const Json& section, std::size_t n) {
    Json out = section;
    out.erase("sessions");
    if (auto it = section.find("sessions"); it != section.end() && it->is_array() && n < it->size())
        out = merged(std::move(out), (*it)[n]);
    return out;
}

}  // namespace

// Passes the member, since the parameter is already moved from.
Peer::Peer(Options options) : options_(std::move(options)) { set_script(options_.script); }

void Peer::set_script(Json script) { script_ = script.is_object() ? std::move(script) : Json::object(); }

Json Peer::section(const char* name) const {
    Json out = defaults(name);
    if (std::string(name) == "accounts") out = merged(std::move(out), options_.accounts);
    if (auto it = script_.find(name); it != script_.end()) out = merged(std::move(out), *it);
    return out;
}

Json Peer::asr_settings(std::size_t n) const { return with_session(section("asr"), n); }
Json Peer::polish_settings(std::size_t n) const { return with_session(section("polish"), n); }

std::optional<std::string> Peer::redeem(const std::string& code) const {
    const auto invites = section("accounts").value("invites", Json::object());
    if (auto it = invites.find(code); it != invites.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

std::optional<Json> Peer::account(const std::string& token) const {
    const auto tokens = section("accounts").value("tokens", Json::object());
    if (auto it = tokens.find(token); it != tokens.end() && it->is_object()) return *it;
    return std::nullopt;
}

// The caller's pointer and the log share one entry. After reset_log() the caller can still write
// to it, but log() no longer shows it.
std::shared_ptr<Json> Peer::log_asr(Json entry) {
    asr_log_.push_back(std::make_shared<Json>(std::move(entry)));
    return asr_log_.back();
}

std::shared_ptr<Json> Peer::log_connection(bool tls) {
    connection_log_.push_back(std::make_shared<Json>(Json{{"id", connection_count_++}, {"tls", tls}, {"requests", 0}}));
    return connection_log_.back();
}

void Peer::log_http(Json entry) { http_log_.push_back(std::move(entry)); }

Json Peer::log() const {
    Json asr = Json::array();
    for (const auto& e : asr_log_) asr.push_back(*e);
    Json connections = Json::array();
    for (const auto& c : connection_log_)
        if (!c->value("control", false)) connections.push_back(*c);
    return {{"asr", std::move(asr)}, {"http", http_log_}, {"connections", std::move(connections)}};
}

// Zeroing the two counts makes the next session and polish call use "sessions"[0] again.
// connection_count_ runs on, so ids don't repeat after a reset.
void Peer::reset_log() {
    asr_log_.clear();
    connection_log_.clear();
    http_log_ = Json::array();
    asr_count_ = 0;
    polish_count_ = 0;
}

void Peer::say(const std::string& line) const {
    if (options_.quiet) return;
    std::string whole = "[peer] " + line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

// The match is case-sensitive and needs at least one character after the space: "Bearer " alone
// and "bearer abc" both give nothing.
std::optional<std::string> bearer(const std::string& authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (authorization.size() <= prefix.size() || authorization.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return authorization.substr(prefix.size());
}

}  // namespace dictova::peer
