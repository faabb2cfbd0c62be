// Plays the installed program for the restart test. Started from its install path with
// <manifest URL> <public key>, it checks for an update once, chooses the tray item at once, and
// restarts as the updater asks (where it may replace itself; else it ends after the choice). Says "dictova-probe old"
// on every start; a second start means the restart brought the old program back, and it stops there.
#include "update/installer.hpp"
#include "update/update.hpp"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dictova::update;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class ProbeApp final : public App {
public:
    explicit ProbeApp(std::vector<std::string> args) : args_(std::move(args)) {}
    bool run_on_main(std::function<void()> job) override {
        job();
        return true;
    }
    voxlet_core::Result<void> rebuild_tray_menu(const std::string& version,
                                                dictova::platform::UpdateRoute route) override {
        if (route == dictova::platform::UpdateRoute::PackageManager) {
            say("[probe] 托盘出现新版提示 " + version);
            told_only_ = true;
        } else {
            say("[probe] 托盘出现升级项 " + version);
        }
        offered_.set_value();
        return {};
    }
    bool told_only() const { return told_only_; }
    void restart(const std::filesystem::path& program) override {
        auto self = running_executable();
        say("[probe] restart " + program.string() + " running_executable=" + (self ? self->string() : "?"));
        restart_process(program, args_);
        std::_Exit(5);
    }
    std::future<void> offered() { return offered_.get_future(); }

private:
    std::vector<std::string> args_;
    std::promise<void> offered_;
    std::atomic<bool> told_only_{false};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const char* before = std::getenv("DICTOVA_PROBE_STARTS");
    const int starts = before ? std::atoi(before) + 1 : 1;
    ::setenv("DICTOVA_PROBE_STARTS", std::to_string(starts).c_str(), 1);
    say("dictova-probe old 0.3.0 start " + std::to_string(starts));
    if (starts > 1) return 2;

    // As the application does: where it is installed, read once at start.
    auto installed_at = running_executable();
    if (!installed_at) return 3;

    boost::asio::thread_pool pool(2);
    ProbeApp app(std::vector<std::string>(argv, argv + argc));
    auto offered = app.offered();
    auto host = std::make_shared<Host>();
    host->runtime = pool.get_executor();
    host->endpoint = argv[1];
    host->public_key = argv[2];
    host->current_version = "0.3.0";
    host->install_path = *installed_at;
    host->check_timeout = std::chrono::seconds(5);
    host->download_timeout = std::chrono::seconds(20);
    host->app = &app;
    spawn_check(host);
    if (offered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        say("[probe] 没有发现更新");
        std::_Exit(4);
    }
    install_pending(host);
    if (app.told_only()) {
        // Nothing was waiting to be installed: the choice must come to nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        say("[probe] 没有升级");
        std::_Exit(0);
    }
    // The restart replaces this process; still here afterwards means it did not happen.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    say("[probe] 没有重启");
    std::_Exit(6);
}
