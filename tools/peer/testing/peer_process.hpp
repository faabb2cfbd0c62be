#pragma once
// Runs dictova-peer for a test: a child process on an ephemeral port that dies with its owner.
//
//   dictova::peer::testing::PeerProcess peer({.tls = true});
//   ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
//   peer.set_script({{"asr", {{"transcript", "你好"}}}});
//   ... talk to peer.ws_url("/api/v3/sauc/bigmodel_async") ...
//   auto log = peer.log();  // {"asr": [...sessions], "http": [...requests]}

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::peer::testing {

// A throwaway CA and certificates (tests/env/make-test-ca.sh), made once per test process in a
// temporary folder that is removed at exit.
struct TestCa {
    std::string dir;
    std::string ca;                             // point SSL_CERT_FILE here
    std::string cert, key;                      // localhost, 127.0.0.1, ::1
    std::string elsewhere_cert, elsewhere_key;  // signed by the CA for another name
};
const TestCa& test_ca();

struct PeerOptions {
    bool tls = false;           // serve https/wss too (with test_ca()'s certificate)
    std::string cert{}, key{};  // another certificate for TLS (e.g. test_ca().elsewhere_cert)
    nlohmann::json script = nlohmann::json::object();
    std::string releases_dir{};
    std::vector<std::string> extra_args{};  // e.g. {"--invite", "CODE=tok"}
    bool quiet = false;
};

class PeerProcess {
public:
    explicit PeerProcess(PeerOptions options = {});
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    bool tls() const { return options_.tls; }
    pid_t pid() const { return pid_; }

    // "http(s)://127.0.0.1:PORT" + path; https / wss when started with TLS.
    std::string http_url(std::string_view path = "") const;
    std::string ws_url(std::string_view path) const;
    // Any scheme and host, e.g. url("wss", "localhost", "/v1/asr").
    std::string url(std::string_view scheme, std::string_view host, std::string_view path) const;

    // The control API (always plain HTTP on the same port). Each throws std::runtime_error on
    // failure, so a broken peer shows as a failed test.
    void set_script(const nlohmann::json& script) const;
    nlohmann::json log() const;
    void reset() const;

private:
    nlohmann::json control(const std::string& method, const std::string& path, const std::string& body) const;

    PeerOptions options_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
};

// Value of a header in a logged [[name, value], …] list, case-insensitive.
std::optional<std::string> logged_header(const nlohmann::json& headers, std::string_view name);

// The checksum the peer records over all PCM it received ("pcm_crc32"): zlib's CRC-32.
std::uint32_t pcm_crc32(std::span<const std::uint8_t> pcm, std::uint32_t running = 0);

}  // namespace dictova::peer::testing
