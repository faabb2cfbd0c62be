// The whole update flow against the loopback peer over TLS: manifest, download, signature check,
// replacement and restart, with packages signed by the minisign tool itself.
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "testing/peer_process.hpp"
#include "update/installer.hpp"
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
using dictova::peer::testing::PeerProcess;
using dictova::test_support::LogCapture;
using dictova::test_support::mode_of;
using dictova::test_support::read_file;
using dictova::test_support::write_file;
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
        sh("cd " + dir.string() +
           " && minisign -G -W -p pub.key -s sec.key >/dev/null && "
           "minisign -G -W -p other.pub -s other.key >/dev/null");
        public_key = sh("base64 -w0 " + (dir / "pub.key").string());
        // Not an exact size: minisign writes the key id in its comment line without leading zeros.
        ASSERT_GT(public_key.size(), 140u);

        program = dir / "bin" / "dictova";
        fs::create_directories(program.parent_path());
        write_file(program, "old program");
        ::chmod(program.c_str(), 0755);

        ::setenv("SSL_CERT_FILE", dictova::peer::testing::test_ca().ca.c_str(), 1);
        peer = std::make_unique<PeerProcess>(dictova::peer::testing::PeerOptions{
            .tls = true, .releases_dir = (dir / "releases").string(), .quiet = true});
    }
    void TearDown() override {
        peer.reset();
        fs::remove_all(dir);
    }

    struct Package {
        std::string version;
        std::string content = new_program();
        std::string key = "sec.key";
        std::optional<std::string> served{};  // what the peer serves when not what was signed
        nlohmann::json routes = nullptr;
        std::optional<std::string> comment{};  // trusted comment; "dictova <version> <platform> program" by default
        std::optional<std::string> url{};      // the manifest's package URL; the peer's by default
    };

    // A real program for this machine, as packages carry.
    static std::string new_program() { return read_file(DICTOVA_UPDATE_NEW_VERSION); }

    // Publishes the package's content as its version, signed with its key.
    void publish(const Package& p) {
        write_file(dir / "releases" / "pkg", p.content);
        const std::string comment = p.comment.value_or("dictova " + p.version + " " + platform_key() + " program");
        sh("cd " + (dir / "releases").string() + " && rm -f pkg.minisig && minisign -S -s ../" + p.key +
           " -m pkg -t '" + comment + "' >/dev/null");
        const std::string sig_b64 = sh("base64 -w0 " + (dir / "releases" / "pkg.minisig").string());
        if (p.served) write_file(dir / "releases" / "pkg", *p.served);
        const std::string url = p.url.value_or(peer->http_url("/releases/pkg"));
        nlohmann::json manifest = {{"version", p.version},
                                   {"notes", "修复若干问题"},
                                   {"pub_date", "2026-12-01T00:00:00Z"},
                                   {"platforms", {{platform_key(), {{"url", url}, {"signature", sig_b64}}}}}};
        nlohmann::json script = {{"release", {{"latest", manifest}}}};
        if (!p.routes.is_null()) script["routes"] = p.routes;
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
        return static_cast<std::size_t>(std::count_if(
            http.begin(), http.end(), [](const nlohmann::json& e) { return e["path"] == "/releases/pkg"; }));
    }

    boost::asio::thread_pool pool{2};
    fs::path dir, program;
    std::string public_key;
    std::unique_ptr<PeerProcess> peer;
    std::vector<std::string> menu_versions;
    std::atomic<int> restarts{0};
    fs::path restarted_into;

    // The application: jobs run at once, menus and restarts are counted.
    struct RecordingApp final : App {
        UpdateFlow& t;
        explicit RecordingApp(UpdateFlow& test) : t(test) {}
        bool run_on_main(std::function<void()> job) override {
            job();
            return true;
        }
        voxlet_core::Result<void> rebuild_tray_menu(const std::string& v,
                                                    dictova::platform::UpdateRoute route) override {
            EXPECT_EQ(route, dictova::platform::UpdateRoute::SelfUpdate);
            t.menu_versions.push_back(v);
            return {};
        }
        void restart(const fs::path& program) override {
            t.restarted_into = program;
            ++t.restarts;
        }
    } app{*this};
};

}  // namespace

TEST_F(UpdateFlow, FoundThenInstalledOnceAndRestarted) {
    LogCapture log;
    publish({.version = "0.4.0"});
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
    EXPECT_EQ(read_file(program), new_program());
    EXPECT_EQ(mode_of(program), 0755u);
    EXPECT_EQ(restarted_into, program);
    // The replaced program stays beside the new one, still runnable.
    EXPECT_EQ(read_file(previous_program(program)), "old program");
    EXPECT_EQ(mode_of(previous_program(program)), 0755u);
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(count_containing(log.out(), "[update] 升级已在进行或已消费,忽略本次点击"), 1);
    EXPECT_EQ(count_containing(log.out(), "[update] 开始下载安装 v0.4.0"), 1);
    EXPECT_EQ(count_containing(log.out(), "[update] 安装完成,重启"), 1);
}

TEST_F(UpdateFlow, UpToDateAndUnreachableServerChangeNothing) {
    LogCapture log;
    publish({.version = "0.3.0", .content = "same"});
    spawn_check(host());
    ASSERT_TRUE(wait_for([&] { return count_containing(log.out(), "[update] 已是最新版") == 1; }));

    spawn_check(host("https://127.0.0.1:1/releases/latest.json"));
    ASSERT_TRUE(
        wait_for([&] { return count_containing(log.err(), "[update] 检查更新失败(静默,下次启动再试):") == 1; }));
    EXPECT_TRUE(menu_versions.empty());

    // Clicking without a found update does nothing at all.
    install_pending(host());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_containing(log.out(), "[update] 升级已在进行"), 0);
}

// What the manifest claims but the signature does not back is never offered.
TEST_F(UpdateFlow, UnbackedManifestClaimsAreNotOffered) {
    const std::string unroutable = "http://203.0.113.7:" + std::to_string(peer->port());
    struct Case {
        const char* name;
        Package package;
        std::string endpoint;  // "" for the peer's manifest over https
        const char* log_line;  // on standard output for "已是最新版", else on standard error
    } cases[] = {
        {"old release under a new version number",
         {.version = "0.4.0", .comment = "dictova 0.2.0 " + platform_key() + " program"},
         "",
         "签名所属的版本 \"0.2.0\" 与更新清单的版本 \"0.4.0\" 不符"},
        {"signed with another key", {.version = "0.4.0", .key = "other.key"}, "", "签名所用的密钥与公钥不符"},
        {"older version, signed as such", {.version = "0.2.0"}, "", "[update] 已是最新版"},
        {"signed without a version",
         {.version = "0.4.0", .comment = "timestamp:1767225600 file:pkg"},
         "",
         "签名的可信注释不是 \"dictova <版本号> linux-"},
        {"signed as the program of the version before platforms were named",
         {.version = "0.4.0", .comment = "dictova 0.4.0"},
         "",
         " program\" 的形式"},
        {"signed for another platform",
         {.version = "0.4.0", .comment = "dictova 0.4.0 linux-riscv64 program"},
         "",
         " program\" 的形式"},
        {"package over plain http",
         {.version = "0.4.0", .url = unroutable + "/releases/pkg"},
         "",
         "拒绝不加密的更新地址"},
        {"manifest over plain http",
         {.version = "0.4.0"},
         unroutable + "/releases/latest.json",
         "拒绝不加密的更新地址"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        peer->reset();
        publish(c.package);
        spawn_check(host(c.endpoint));
        const bool up_to_date = std::string_view(c.log_line).starts_with("[update] 已是最新版");
        ASSERT_TRUE(wait_for([&] {
            return up_to_date ? count_containing(log.out(), c.log_line) == 1
                              : count_containing(log.err(), "[update] 检查更新失败") == 1;
        }));
        if (!up_to_date) {
            EXPECT_EQ(count_containing(log.err(), c.log_line), 1);
        }
        EXPECT_EQ(count_containing(log.out(), "发现新版"), 0);
        EXPECT_TRUE(menu_versions.empty());
        EXPECT_EQ(downloads(), 0u);
        EXPECT_EQ(read_file(program), "old program");
        EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
    }
}

TEST_F(UpdateFlow, RefusedPackagesLeaveTheOldProgram) {
    std::string other_machine = new_program();
    other_machine[18] = static_cast<char>(other_machine[18] == 62 ? 183 : 62);  // e_machine: aarch64 / x86_64
    // A right header, but it needs what this machine does not have (here: its program loader).
    std::string cannot_start = new_program();
    const auto loader = cannot_start.find("/lib64/ld-linux");
    ASSERT_NE(loader, std::string::npos);
    cannot_start[loader + 1] = 'X';
    // Runs, but is not the version it was signed as.
    const std::string wrong_version = read_file(DICTOVA_UPDATE_NEW_VERSION_WRONG);
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> served;
        nlohmann::json route;  // extra peer route for the package
        std::string content = new_program();
        const char* reason = "";
    } cases[] = {
        {"tampered package", "sec.key", std::string("evil program"), nullptr, new_program(), "签名校验失败"},
        {"truncated download",
         "sec.key",
         std::nullopt,
         {{"/releases/pkg", {{"status", 200}, {"body", "new prog"}, {"truncate", true}}}},
         new_program(),
         "下载安装包失败"},
        {"missing package", "sec.key", std::nullopt, {{"/releases/pkg", {{"status", 404}}}}, new_program(), "HTTP 404"},
        {"signed script", "sec.key", std::nullopt, nullptr, "#!/bin/sh\necho new\n", "不是 ELF 可执行程序"},
        {"signed program for another machine", "sec.key", std::nullopt, nullptr, other_machine, "不是本机架构"},
        {"signed program that cannot start here", "sec.key", std::nullopt, nullptr, cannot_start, "无法启动下载的程序"},
        {"signed program that says another version", "sec.key", std::nullopt, nullptr, wrong_version,
         "下载的程序自称 \"dictova 0.3.9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        publish({.version = "0.4.0", .content = c.content, .key = c.key, .served = c.served, .routes = c.route});
        auto h = host();
        spawn_check(h);
        // The menu line comes once the update is registered; "发现新版" comes just before that.
        ASSERT_TRUE(wait_for([&] { return count_containing(log.out(), "[update] 托盘菜单已更新(含升级项)") == 1; }));
        install_pending(h);
        ASSERT_TRUE(wait_for([&] { return count_containing(log.err(), "(可稍后重试)") == 1; }));
        EXPECT_EQ(count_containing(log.err(), "[update] 升级失败:"), 1);
        EXPECT_EQ(count_containing(log.err(), c.reason), 1);
        EXPECT_EQ(read_file(program), "old program");
        EXPECT_EQ(restarts.load(), 0);
        // Nothing replaced and nothing kept.
        EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
        // The update was taken: a further click only says so.
        install_pending(h);
        ASSERT_TRUE(wait_for([&] { return count_containing(log.out(), "升级已在进行或已消费") == 1; }));
    }
}

// The whole restart for real: the installed program is a real one started from its install path,
// the new version a real program; after the restart the new one must be what runs.
TEST_F(UpdateFlow, RestartRunsTheNewProgram) {
    fs::copy_file(DICTOVA_UPDATE_PROBE, program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    const std::string old_program = read_file(program);
    publish({.version = "0.4.0"});
    const std::string endpoint = peer->http_url("/releases/latest.json");

    // Bounded: the probe gives up by itself, and `timeout` ends it should that fail too.
    const std::string out =
        sh("timeout -s KILL 90 " + program.string() + " " + endpoint + " " + public_key + " 2>&1; echo \"exit=$?\"");
    SCOPED_TRACE(out);
    auto occurrences = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(occurrences("[update] 安装完成,重启\n"), 1u);
    EXPECT_EQ(occurrences("dictova-probe old"), 1u);  // never started again
    EXPECT_EQ(occurrences("running_executable=" + program.string() + "\n"), 1u);
    EXPECT_EQ(occurrences("dictova-new 0.4.0 exe=" + program.string() + " args=" + endpoint + " " + public_key + "\n"),
              1u);
    EXPECT_EQ(occurrences("exit=0\n"), 1u);

    EXPECT_EQ(read_file(program), new_program());
    // Tens of megabytes: compared as a whole, reported by size.
    const std::string kept = read_file(previous_program(program));
    EXPECT_TRUE(kept == old_program) << kept.size() << " bytes kept of " << old_program.size();
    EXPECT_EQ(mode_of(previous_program(program)), 0755u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dictova", "dictova.previous"}));
}

TEST_F(UpdateFlow, ManifestWithoutThisPlatformIsACheckFailure) {
    LogCapture log;
    peer->set_script(
        {{"release",
          {{"latest",
            {{"version", "9.0.0"}, {"platforms", {{"plan9-mips", {{"url", "x"}, {"signature", "eA=="}}}}}}}}}});
    spawn_check(host());
    ASSERT_TRUE(wait_for([&] { return count_containing(log.err(), "[update] 检查更新失败") == 1; }));
    EXPECT_EQ(count_containing(log.out(), "发现新版"), 0);
}

// Installed by the package manager: the program and its folder belong to root and the user runs it.
// The new version is told about (log and tray notice) but nothing is downloaded or replaced, and
// choosing the tray entry does nothing either.
TEST_F(UpdateFlow, PackageInstalledProgramIsOnlyToldAboutTheNewVersion) {
    fs::copy_file(DICTOVA_UPDATE_PROBE, program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    for (const auto& d : {dir, program.parent_path()}) ::chmod(d.c_str(), 0755);
    const std::string installed = read_file(program);
    publish({.version = "0.4.0"});
    const std::string endpoint = peer->http_url("/releases/latest.json");

    // The test CA's own folder is private to root.
    fs::copy_file(dictova::peer::testing::test_ca().ca, dir / "ca.pem");
    ::chmod((dir / "ca.pem").c_str(), 0644);

    const std::string out = sh("SSL_CERT_FILE=" + (dir / "ca.pem").string() +
                               " timeout -s KILL 60 setpriv --reuid=65534 --regid=65534 --clear-groups " +
                               program.string() + " " + endpoint + " " + public_key + " 2>&1; echo \"exit=$?\"");
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("[update] 发现新版 v0.4.0\n"), std::string::npos);
    EXPECT_NE(out.find("[update] " + program.string() +
                       " 由软件包管理器安装(当前用户不能改写),不自动升级:" + "请用软件包管理器升级到 v0.4.0\n"),
              std::string::npos);
    EXPECT_NE(out.find("[probe] 托盘出现新版提示 0.4.0\n"), std::string::npos);
    EXPECT_NE(out.find("[update] 托盘菜单已更新(含新版提示)\n"), std::string::npos);
    EXPECT_EQ(out.find("[probe] 托盘出现升级项"), std::string::npos);
    EXPECT_EQ(out.find("开始下载安装"), std::string::npos);
    EXPECT_NE(out.find("exit=0\n"), std::string::npos);

    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(read_file(program) == installed);
    EXPECT_FALSE(fs::exists(previous_program(program)));
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
}
