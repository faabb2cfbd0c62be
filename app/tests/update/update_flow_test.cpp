// The whole update flow against the loopback peer over TLS: manifest, download, signature check,
// replacement and restart, with packages signed by the minisign tool itself.
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "testing/peer_process.hpp"
#include "update/update.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using dictova::test_support::read_file;
using dictova::test_support::write_file;
using dictova::peer::testing::PeerProcess;
using dictova::test_support::LogCapture;
using namespace dictova::update;
using namespace std::chrono_literals;

namespace {

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
    return out;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

int count_containing(const std::vector<std::string>& lines, std::string_view needle) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

class UpdateFlow : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("dictova-upd-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "releases");
        sh("cd " + dir.string() + " && minisign -G -W -p pub.key -s sec.key >/dev/null && "
           "minisign -G -W -p other.pub -s other.key >/dev/null");
        public_key = sh("base64 -w0 " + (dir / "pub.key").string());
        ASSERT_EQ(public_key.size(), 152u);

        program = dir / "bin" / "dictova";
        fs::create_directories(program.parent_path());
        write_file(program, "old program");
        ::chmod(program.c_str(), 0755);

        ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
        peer = std::make_unique<PeerProcess>(
            dictova::peer::testing::PeerOptions{.tls = true, .releases_dir = (dir / "releases").string(), .quiet = true});
    }
    void TearDown() override {
        peer.reset();
        fs::remove_all(dir);
    }

    // Publishes `content` as version `version`, signed with `key`; `served` may differ from what
    // was signed (a tampered package).
    void publish(const std::string& version, const std::string& content, const std::string& key = "sec.key",
                 std::optional<std::string> served = std::nullopt, nlohmann::json routes = nullptr) {
        write_file(dir / "releases" / "pkg", content);
        sh("cd " + (dir / "releases").string() + " && rm -f pkg.minisig && minisign -S -s ../" + key +
           " -m pkg -t 'dictova " + version + "' >/dev/null");
        const std::string sig_b64 = sh("base64 -w0 " + (dir / "releases" / "pkg.minisig").string());
        if (served) write_file(dir / "releases" / "pkg", *served);
        nlohmann::json manifest = {
            {"version", version},
            {"notes", "修复若干问题"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{platform_key(), {{"url", peer->http_url("/releases/pkg")}, {"signature", sig_b64}}}}}};
        nlohmann::json script = {{"release", {{"latest", manifest}}}};
        if (!routes.is_null()) script["routes"] = routes;
        peer->set_script(script);
    }

    std::shared_ptr<Host> host(std::string endpoint = "") {
        auto h = std::make_shared<Host>();
        h->runtime = pool.get_executor();
        h->endpoint = endpoint.empty() ? peer->http_url("/releases/latest.json") : endpoint;
        h->public_key = public_key;
        h->current_version = "0.3.0";
        h->install_path = program;
        h->check_timeout = 5s;
        h->download_timeout = 10s;
        h->app = &app;
        return h;
    }

    std::size_t downloads() {
        auto http = peer->log()["http"];
        return static_cast<std::size_t>(std::count_if(http.begin(), http.end(), [](const nlohmann::json& e) {
            return e["path"] == "/releases/pkg";
        }));
    }

    boost::asio::thread_pool pool{2};
    fs::path dir, program;
    std::string public_key;
    std::unique_ptr<PeerProcess> peer;
    std::vector<std::string> menu_versions;
    std::atomic<int> restarts{0};

    // The application: jobs run at once, menus and restarts are counted.
    struct RecordingApp final : App {
        UpdateFlow& t;
        explicit RecordingApp(UpdateFlow& test) : t(test) {}
        bool run_on_main(std::function<void()> job) override {
            job();
            return true;
        }
        voxlet_core::Result<void> rebuild_tray_menu(const std::string& v) override {
            t.menu_versions.push_back(v);
            return {};
        }
        void restart() override { ++t.restarts; }
    } app{*this};
};

}  // namespace

TEST_F(UpdateFlow, FoundThenInstalledOnceAndRestarted) {
    LogCapture log;
    publish("0.4.0", "new program");
    auto h = host();
    spawn_check(h);
    ASSERT_TRUE(wait_for([&] { return count_containing(log.out(), "[update] 托盘菜单已更新(含升级项)") == 1; }));
    EXPECT_EQ(count_containing(log.out(), "[update] 发现新版 v0.4.0"), 1);
    EXPECT_EQ(menu_versions, std::vector<std::string>{"0.4.0"});
    EXPECT_EQ(downloads(), 0u);  // nothing before the user chooses the item

    // One click reaches both menu handlers: two installs, one proceeds.
    install_pending(h);
    install_pending(h);
    ASSERT_TRUE(wait_for([&] { return restarts.load() == 1; }));
    EXPECT_EQ(read_file(program), "new program");
    struct stat st {};
    ::stat(program.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(count_containing(log.out(), "[update] 升级已在进行或已消费,忽略本次点击"), 1);
    EXPECT_EQ(count_containing(log.out(), "[update] 开始下载安装 v0.4.0"), 1);
    EXPECT_EQ(count_containing(log.out(), "[update] 安装完成,重启"), 1);
}

TEST_F(UpdateFlow, UpToDateAndUnreachableServerChangeNothing) {
    LogCapture log;
    publish("0.3.0", "same");
    spawn_check(host());
    ASSERT_TRUE(wait_for([&] { return count_containing(log.out(), "[update] 已是最新版") == 1; }));

    spawn_check(host("https://127.0.0.1:1/releases/latest.json"));
    ASSERT_TRUE(wait_for([&] { return count_containing(log.err(), "[update] 检查更新失败(静默,下次启动再试):") == 1; }));
    EXPECT_TRUE(menu_versions.empty());

    // Clicking without a found update does nothing at all.
    install_pending(host());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_containing(log.out(), "[update] 升级已在进行"), 0);
}

TEST_F(UpdateFlow, RefusedPackagesLeaveTheOldProgram) {
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> served;
        nlohmann::json route;  // extra peer route for the package
    } cases[] = {
        {"signed with another key", "other.key", std::nullopt, nullptr},
        {"tampered package", "sec.key", std::string("evil program"), nullptr},
        {"truncated download", "sec.key", std::nullopt,
         {{"/releases/pkg", {{"status", 200}, {"body", "new prog"}, {"truncate", true}}}}},
        {"missing package", "sec.key", std::nullopt, {{"/releases/pkg", {{"status", 404}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        publish("0.4.0", "new program", c.key, c.served, c.route);
        auto h = host();
        spawn_check(h);
        ASSERT_TRUE(wait_for([&] { return count_containing(log.out(), "[update] 发现新版") == 1; }));
        install_pending(h);
        ASSERT_TRUE(wait_for([&] { return count_containing(log.err(), "(可稍后重试)") == 1; }));
        EXPECT_EQ(count_containing(log.err(), "[update] 升级失败:"), 1);
        EXPECT_EQ(read_file(program), "old program");
        EXPECT_EQ(restarts.load(), 0);
        EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
        // The update was taken: a further click only says so.
        install_pending(h);
        ASSERT_TRUE(wait_for([&] { return count_containing(log.out(), "升级已在进行或已消费") == 1; }));
    }
}

TEST_F(UpdateFlow, ManifestWithoutThisPlatformIsACheckFailure) {
    LogCapture log;
    peer->set_script({{"release", {{"latest", {{"version", "9.0.0"}, {"platforms", {{"plan9-mips", {{"url", "x"}, {"signature", "eA=="}}}}}}}}}});
    spawn_check(host());
    ASSERT_TRUE(wait_for([&] { return count_containing(log.err(), "[update] 检查更新失败") == 1; }));
    EXPECT_EQ(count_containing(log.out(), "发现新版"), 0);
}
