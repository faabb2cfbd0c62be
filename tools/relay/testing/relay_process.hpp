#pragma once
// Runs dictova-relay for tests and the benchmark: the admin commands as child processes, and
// `serve` as a child on an ephemeral port whose output goes to a log file the test can read. A
// real PostgreSQL server, started as an unprivileged user in a temporary folder, for the tests
// that need one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dictova::relay::testing {

std::string relay_binary();

struct Run {
    int status = -1;
    std::string out;  // standard output and error
};
// Runs the program with `args` and waits for it.
Run run(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {});

struct RelayOptions {
    std::string db;                      // sqlite:PATH or postgresql://…
    std::vector<std::string> args{};     // more serve options
    std::vector<std::pair<std::string, std::string>> env{};
    bool tls = true;                     // with the peer's test CA certificate
};

class RelayProcess {
public:
    explicit RelayProcess(RelayOptions options);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string base_url() const;                  // https://localhost:PORT
    std::string ws_url(const std::string& path) const;
    std::string log() const;                       // everything it wrote so far
    // Waits until the log holds `text`; false when it did not within `limit`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void kill9();                                  // as a crash would
    int stop();                                    // SIGTERM, then its exit status

private:
    RelayOptions options_;
    std::string log_path_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A PostgreSQL server of its own, started as the `postgres` system user (the server refuses to
// run as root) in a temporary folder, reached over a Unix socket there; stopped and removed with
// the test process. Nothing when the server programs are not installed.
class Postgres {
public:
    static Postgres* instance();
    // A fresh database on it, as a URL for --db.
    std::string fresh_database();
    ~Postgres();

private:
    Postgres() = default;
    std::string dir_, bin_;
    int port_ = 0;
    int databases_ = 0;
    bool running_ = false;
};

}  // namespace dictova::relay::testing
