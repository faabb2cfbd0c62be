/*
 * Starts the relay and a PostgreSQL server as child processes and cleans up after them. run and
 * RelayProcess both go through spawn, with output sent to a file in a new temporary folder; run
 * reads it once the child has ended, while RelayProcess reads it again at each call to log. The
 * RelayProcess constructor returns only when the child has printed its port, so the URLs are
 * usable from then on. A pid_ of -1 means that the child has been reaped. Postgres is one server
 * for the whole process, which hands out a new database at each call.
 */
#include "testing/relay_process.hpp"

#include "testing/peer_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dictova::relay::testing {

namespace {

// mkdtemp replaces the six X in place, so it needs a writable string that ends in them.
std::string temp_dir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// fork + exec with extra environment; the child dies with the test; output to `out_fd`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
            int out_fd) {
    // execv wants writable, null-terminated pointers. They point into this copy, which must not
    // change once argv is filled, and are prepared before the fork to leave the child little to
    // do.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.reserve(copy.size() + 1);
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent id shows that case.
        if (::getppid() != parent) ::_exit(127);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(out_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Follows the shell's convention for a child ended by a signal: SIGKILL, number 9, gives 137.
int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// The environment variable goes before the path fixed at build time, so the same tests can run
// against another binary.
std::string relay_binary() {
    if (const char* p = std::getenv("DICTOVA_RELAY")) return p;
    return DICTOVA_RELAY_BINARY;
}

Run run(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
    const std::string dir = temp_dir("dictova-relay-run");
    const std::string path = dir + "/out";
    // A file and not a pipe: the child can write any amount without blocking while nobody reads.
    // Close-on-exec applies to this descriptor alone; the copies made by dup2 stay open in the
    // program.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> full{relay_binary()};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = spawn(full, env, fd);
    ::close(fd);
    Run r;
    r.status = wait_status(pid);
    r.out = read_file(path);
    std::filesystem::remove_all(dir);
    return r;
}

RelayProcess::RelayProcess(RelayOptions options) : options_(std::move(options)) {
    const std::string dir = temp_dir("dictova-relay-log");
    log_path_ = dir + "/relay.log";
    // Port 0 lets the system choose a free one, so several relays can run side by side.
    std::vector<std::string> args{relay_binary(), "serve", "--db", options_.db, "--listen", "127.0.0.1:0"};
    if (options_.tls) {
        const auto& ca = dictova::peer::testing::test_ca();
        args.insert(args.end(), {"--tls-cert", ca.cert, "--tls-key", ca.key});
    }
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    const int fd = ::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn(args, options_.env, fd);
    ::close(fd);
    // The first line is the port.
    for (int i = 0; i < 600; ++i) {
        const std::string text = log();
        const auto nl = text.find('\n');
        // Accepts the first line only when it is complete and all digits: in "41873\n" the newline
        // and the first non-digit are both at 5. Standard error goes to the same file, so a
        // message printed ahead of the port would keep this from ever matching. The loop allows
        // 600 times 50 ms, 30 seconds.
        if (nl != std::string::npos && nl > 0 && text.find_first_not_of("0123456789") == nl) {
            port_ = static_cast<std::uint16_t>(std::stoul(text.substr(0, nl)));
            return;
        }
        int status = 0;
        // Notices a relay that failed at start without waiting out the limit. This call also reaps
        // it, hence the -1.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("dictova-relay exited at start: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("dictova-relay did not report its port: " + log());
}

RelayProcess::~RelayProcess() {
    // The guard matters: kill with -1 would signal every process the test may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(log_path_).parent_path(), ec);
}

std::string RelayProcess::base_url() const {
    return fmt::format("{}://localhost:{}", options_.tls ? "https" : "http", port_);
}

std::string RelayProcess::ws_url(const std::string& path) const {
    return fmt::format("{}://localhost:{}{}", options_.tls ? "wss" : "ws", port_, path);
}

std::string RelayProcess::log() const { return read_file(log_path_); }

// Searches the whole log, so text written before the call counts too. The last look after the
// deadline catches a line that came during the final sleep.
bool RelayProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log().find(text) != std::string::npos;
}

void RelayProcess::kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Waits without a limit of its own. Gives -1 when the child is already gone.
int RelayProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const int status = wait_status(pid_);
    pid_ = -1;
    return status;
}

// The static is set up once, on the first call, and a null result is kept as well. Takes the
// newest installed version from 17 down to 13.
Postgres* Postgres::instance() {
    static Postgres* pg = [] () -> Postgres* {
        std::string bin;
        for (const char* v : {"17", "16", "15", "14", "13"}) {
            const std::string candidate = std::string("/usr/lib/postgresql/") + v + "/bin";
            if (std::filesystem::exists(candidate + "/initdb")) {
                bin = candidate;
                break;
            }
        }
        const passwd* user = ::getpwnam("postgres");
        if (bin.empty() || !user) return nullptr;
        auto* p = new Postgres();  // NOLINT(cppcoreguidelines-owning-memory): lives as long as the process
        p->bin_ = bin;
        p->dir_ = temp_dir("dictova-relay-pg");
        // Lies between 20000 and 39999, so process 45123 gets 25123. With TCP switched off by -h
        // '' it only names the socket file.
        p->port_ = 20000 + static_cast<int>(::getpid() % 20000);
        // The folder belongs to the user running the test, but initdb and the server run as
        // postgres and must write there. Giving it away needs root.
        if (::chown(p->dir_.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
        ::chmod(p->dir_.c_str(), 0700);
        // As the postgres user: the server refuses to run as root.
        const std::string as_user = "setpriv --reuid=postgres --regid=postgres --init-groups ";
        const std::string data = p->dir_ + "/data";
        const std::string init = as_user + bin + "/initdb -D " + data + " -U postgres -A trust >" + p->dir_ + "/initdb.log 2>&1";
        if (std::system(init.c_str()) != 0) throw std::runtime_error("initdb failed: " + read_file(p->dir_ + "/initdb.log"));
        // -w returns once the server takes connections. fsync is off because the data need not
        // survive a crash.
        const std::string start = fmt::format(
            "{}{}/pg_ctl -D {} -l {}/server.log -w -o \"-k {} -h '' -p {} -c fsync=off -c max_connections=200\" start "
            ">/dev/null",
            as_user, bin, data, p->dir_, p->dir_, p->port_);
        if (std::system(start.c_str()) != 0) throw std::runtime_error("pg_ctl start failed: " + read_file(p->dir_ + "/server.log"));
        // Set only after a successful start, so the destructor stops nothing that never ran.
        p->running_ = true;
        std::atexit([] { delete instance(); });
        return p;
    }();
    return pg;
}

std::string Postgres::fresh_database() {
    const std::string name = fmt::format("relay{}", databases_++);
    const std::string create = fmt::format("{}/psql -h {} -p {} -U postgres -q -c 'CREATE DATABASE {}' postgres", bin_,
                                           dir_, port_, name);
    if (std::system(create.c_str()) != 0) throw std::runtime_error("CREATE DATABASE failed");
    // The host part is empty and the socket folder is passed as a parameter, since a path cannot
    // stand in the host's place.
    return fmt::format("postgresql://postgres@/{}?host={}&port={}", name, dir_, port_);
}

Postgres::~Postgres() {
    if (running_) {
        // An immediate stop skips the clean shutdown, as the data folder is deleted next.
        const std::string stop = fmt::format("setpriv --reuid=postgres --regid=postgres --init-groups {}/pg_ctl -D {}/data "
                                             "-m immediate -w stop >/dev/null 2>&1",
                                             bin_, dir_);
        (void)std::system(stop.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace dictova::relay::testing
