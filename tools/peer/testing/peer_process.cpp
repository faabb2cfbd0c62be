/*
 * Starts the peer as a child process on a free port, reads that port from the first line of its
 * standard output, then drives it with plain HTTP control requests. The constructor returns only
 * once the port is known and a given script has been accepted, so a test can connect straight
 * away; the destructor stops the child and waits for it. With TLS on, certificates come from a
 * throwaway CA that a shell script builds on first use and later callers in the process share.
 */
#include "testing/peer_process.hpp"

#include "voxlet_core/http.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <strings.h>

namespace dictova::peer::testing {

namespace {

// The environment variable wins over the path fixed at compile time, so a test run can use another
// binary.
std::string peer_binary() {
    if (const char* p = std::getenv("DICTOVA_PEER")) return p;
    return DICTOVA_PEER_BINARY;
}

// Removes the folder when the static in test_ca() is destroyed at exit. The error code overload
// keeps a failed removal from throwing out of the destructor.
struct CaHolder {
    TestCa ca;
    ~CaHolder() {
        std::error_code ec;
        if (!ca.dir.empty()) std::filesystem::remove_all(ca.dir, ec);
    }
};

}  // namespace

const TestCa& test_ca() {
    // The static runs this once even when threads race for it; if it throws, the next call tries
    // again.
    static CaHolder holder = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dictova-ca-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so from here on tmpl is the real folder name.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        const std::string script = std::string(DICTOVA_SOURCE_ROOT) + "/tests/env/make-test-ca.sh";
        if (std::system(fmt::format("bash '{}' '{}'", script, tmpl).c_str()) != 0)
            throw std::runtime_error("make-test-ca.sh failed");
        CaHolder h;
        // The values follow the order of TestCa's fields, all of them strings, so reordering those
        // would mix up the paths without a compile error.
        h.ca = {tmpl,
                tmpl + "/ca.pem",
                tmpl + "/server.pem",
                tmpl + "/server.key",
                tmpl + "/elsewhere.pem",
                tmpl + "/elsewhere.key"};
        return h;
    }();
    return holder.ca;
}

PeerProcess::PeerProcess(PeerOptions options) : options_(std::move(options)) {
    // Port 0 lets the system pick a free port, so tests can run side by side.
    std::vector<std::string> args{peer_binary(), "--port", "0"};
    if (options_.tls) {
        const auto& ca = test_ca();
        // Certificate and key fall back separately, so a caller with another certificate must give
        // its key as well.
        args.insert(args.end(), {"--tls-cert", options_.cert.empty() ? ca.cert : options_.cert, "--tls-key",
                                 options_.key.empty() ? ca.key : options_.key});
    }
    if (!options_.releases_dir.empty()) args.insert(args.end(), {"--releases", options_.releases_dir});
    if (options_.quiet) args.emplace_back("--quiet");
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    // execv wants a null-terminated array of mutable pointers. They point into args, which must
    // not change any more, and are built before the fork so that the child needn't allocate.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // The flag closes both ends in the child at exec; the copy that dup2 puts on standard output
    // doesn't inherit it and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The peer goes when the test goes, even on a crash.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would come; a
        // changed parent id shows this.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // With the write end closed on this side, a child that dies early shows up below as end of
    // file.
    stdout_fd_ = out[0];

    // The first line is the port.
    std::string line;
    // A read may bring only part of the line. The ten seconds apply to each wait, not to the whole
    // loop.
    while (line.find('\n') == std::string::npos) {
        pollfd p{stdout_fd_, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) break;
        char buf[64];
        const auto n = ::read(stdout_fd_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    // The child is killed and reaped here because a constructor that throws never gets its
    // destructor run.
    if (line.find('\n') == std::string::npos) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(stdout_fd_);
        throw std::runtime_error("dictova-peer did not report its port: " + peer_binary());
    }
    port_ = static_cast<std::uint16_t>(std::stoul(line));
    if (!options_.script.empty()) set_script(options_.script);
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string PeerProcess::url(std::string_view scheme, std::string_view host, std::string_view path) const {
    return fmt::format("{}://{}:{}{}", scheme, host, port_, path);
}

std::string PeerProcess::http_url(std::string_view path) const {
    return url(options_.tls ? "https" : "http", "127.0.0.1", path);
}

std::string PeerProcess::ws_url(std::string_view path) const {
    return url(options_.tls ? "wss" : "ws", "127.0.0.1", path);
}

nlohmann::json PeerProcess::control(const std::string& method, const std::string& path, const std::string& body) const {
    voxlet_core::http::Request req;
    req.method = method;
    req.url = url("http", "127.0.0.1", path);
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = voxlet_core::http::send_blocking(std::move(req));
    if (!r) throw std::runtime_error(fmt::format("dictova-peer control {}: {:#}", path, r.error()));
    if (r->status != 200)
        throw std::runtime_error(fmt::format("dictova-peer control {}: HTTP {} {}", path, r->status, r->body));
    // The answer must be JSON even for set_script and reset, which drop it.
    return nlohmann::json::parse(r->body);
}

void PeerProcess::set_script(const nlohmann::json& script) const { control("POST", "/_peer/script", script.dump()); }
nlohmann::json PeerProcess::log() const { return control("GET", "/_peer/log", ""); }
void PeerProcess::reset() const { control("POST", "/_peer/reset", ""); }

std::optional<std::string> logged_header(const nlohmann::json& headers, std::string_view name) {
    for (const auto& h : headers) {
        const auto& n = h.at(0).get_ref<const std::string&>();
        // The sizes are compared first, as strncasecmp over n.size() characters would also accept
        // a longer name that merely starts the same. The first match wins.
        if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0)
            return h.at(1).get<std::string>();
    }
    return std::nullopt;
}

// Passing an earlier result as `running` continues it: the checksum of A, then of B with that
// value, equals the checksum of A and B joined.
std::uint32_t pcm_crc32(std::span<const std::uint8_t> pcm, std::uint32_t running) {
    return static_cast<std::uint32_t>(::crc32(running, pcm.data(), static_cast<uInt>(pcm.size())));
}

}  // namespace dictova::peer::testing
