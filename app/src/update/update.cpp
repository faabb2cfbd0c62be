/*
 * Runs the update in two coroutines on the host's runtime: one looks for a newer release, the
 * other installs it. run_check leaves an accepted Release in host->pending and has the tray menu
 * rebuilt on the main thread; run_install later takes it from there, downloads it, tests it and
 * asks the app to restart. Both get key and target from make_updater. They are started detached,
 * so errors end in the log and not with a caller.
 */
#include "update/update.hpp"

#include "update/checks.hpp"
#include "update/installer.hpp"
#include "update/minisign.hpp"
#include "voxlet_core/http.hpp"
#include "voxlet_core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dictova::update {
namespace {

namespace asio = boost::asio;
namespace log = voxlet_core::log;
using voxlet_core::Error;
using voxlet_core::Result;

// What checking and installing both need: the key that signatures are checked against and the file
// to be replaced.
struct Updater {
    PublicKey key;
    std::filesystem::path target;
};

Result<Updater> make_updater(const Host& host) {
    if (host.endpoint.empty()) return Error("未配置更新地址");
    auto key = parse_public_key(host.public_key);
    if (!key) return std::move(key).error().context("更新公钥无效");
    auto target = host.install_path;
    // A configured install path takes precedence; only without one is the running program's own
    // path looked up.
    if (target.empty()) {
        auto exe = running_executable();
        if (!exe) return std::move(exe).error();
        target = *exe;
    }
    return Updater{*key, target};
}

// The references stay valid across each co_await because the awaiting coroutine holds both objects
// in its own frame. An empty optional means there is nothing to offer, which is kept apart from an
// error.
asio::awaitable<Result<std::optional<Release>>> check(const Host& host, const Updater& updater) {
    if (auto ok = check_transport(host.endpoint); !ok) co_return std::move(ok).error();
    voxlet_core::http::Request req;
    req.url = host.endpoint;
    req.headers = {{"Accept", "application/json"}};
    req.timeout = host.check_timeout;
    // The manifest is held in memory, so its size is limited to 1 MiB.
    req.max_body = 1024 * 1024;
    auto resp = co_await voxlet_core::http::send(std::move(req));
    if (!resp) co_return std::move(resp).error();
    if (resp->status == 204) co_return std::optional<Release>{};
    if (resp->status != 200) co_return Error::format("HTTP {} {}", resp->status, resp->reason);
    auto release = parse_manifest(resp->body, host.platform);
    if (!release) co_return std::move(release).error();
    // A version that is equal or older ends the check here, before its URL or signature is looked
    // at.
    if (!is_newer(release->version, host.current_version)) co_return std::optional<Release>{};
    if (auto ok = check_transport(release->url); !ok) co_return std::move(ok).error();
    // The manifest is unsigned: its version counts only where the signature names it.
    auto comment = signed_trusted_comment(updater.key, release->signature);
    if (!comment) co_return std::move(comment).error().context("安装包签名无效");
    // If the manifest announces 0.5.0 but carries a signature whose comment names 0.4.0, the
    // release is refused here and never offered.
    if (auto ok = check_signed_version(*comment, release->version, host.platform); !ok)
        co_return std::move(ok).error().context("安装包签名无效");
    co_return std::optional<Release>(std::move(*release));
}

asio::awaitable<Result<void>> download_and_install(const Host& host, const Updater& updater, const Release& release) {
    // The URL is checked again right before use, so this function does not depend on the release
    // having passed through check.
    if (auto ok = check_transport(release.url); !ok) co_return std::move(ok).error().context("下载安装包失败");
    voxlet_core::http::Request req;
    req.url = release.url;
    req.timeout = host.download_timeout;
    req.max_body = host.max_package_bytes;
    auto resp = co_await voxlet_core::http::send(std::move(req));
    if (!resp) co_return std::move(resp).error().context("下载安装包失败");
    if (resp->status != 200) co_return Error::format("下载安装包失败: HTTP {} {}", resp->status, resp->reason);
    // Nothing is written before the package proves to be ours.
    auto comment = verify(updater.key, release.signature, resp->body);
    if (!comment) co_return std::move(comment).error().context("安装包签名无效");
    if (auto ok = check_signed_version(*comment, release.version, host.platform); !ok)
        co_return std::move(ok).error().context("安装包签名无效");
    // A signed file that cannot run here would leave no working program to update from.
    if (auto ok = check_executable(resp->body); !ok) co_return std::move(ok).error().context("安装包不能在本机运行");
    // Beyond its header: a library missing or too old here only shows when it is started.
    if (auto ok = check_starts(updater.target, resp->body, release.version); !ok)
        co_return std::move(ok).error().context("安装包不能在本机运行");
    // The backup must come before the replacement, which takes the old bytes away from this path.
    // If the backup fails, the installation stops and the installed program stays as it is.
    if (auto ok = keep_previous(updater.target); !ok) co_return std::move(ok).error().context("保存旧版本失败");
    if (auto ok = replace_file_atomically(updater.target, resp->body); !ok)
        co_return std::move(ok).error().context("安装新版本失败");
    co_return Result<void>{};
}

// Taking the shared_ptr by value keeps Host alive in the coroutine's frame for as long as the
// check runs.
asio::awaitable<void> run_check(std::shared_ptr<Host> host) {
    auto updater = make_updater(*host);
    if (!updater) {
        log::err("[update] updater 初始化失败:{}", updater.error().chain());
        co_return;
    }
    auto found = co_await check(*host, *updater);
    if (!found) {
        log::err("[update] 检查更新失败(静默,下次启动再试):{}", found.error().chain());
        co_return;
    }
    if (!*found) {
        log::out("[update] 已是最新版");
        co_return;
    }
    // Copied first because the release may be moved into pending below, while the version is still
    // needed for the log and the menu.
    const std::string version = (*found)->version;
    log::out("[update] 发现新版 v{}", version);
    // A program the package manager installed is its to replace; the user only learns of the version.
    auto route = platform::UpdateRoute::SelfUpdate;
    if (user_can_replace(updater->target)) {
        // The release is stored before the menu is rebuilt, so it is already there when the
        // upgrade item appears.
        host->pending->put(std::move(**found));
    } else {
        route = platform::UpdateRoute::PackageManager;
        log::out("[update] {} 由软件包管理器安装(当前用户不能改写),不自动升级:请用软件包管理器升级到 v{}",
                 updater->target.string(), version);
    }
    // Linux has no application menu: the tray carries the upgrade item alone.
    bool posted = host->app && host->app->run_on_main([host, version, route] {
        auto rebuilt = host->app->rebuild_tray_menu(version, route);
        if (!rebuilt) log::err("[update] 重建托盘菜单失败:{}", rebuilt.error().chain());
        else if (route == platform::UpdateRoute::SelfUpdate) log::out("[update] 托盘菜单已更新(含升级项)");
        else log::out("[update] 托盘菜单已更新(含新版提示)");
    });
    if (!posted) log::err("[update] 主线程调度失败:主线程不可用");
}

asio::awaitable<void> run_install(std::shared_ptr<Host> host) {
    auto taken = host->pending->take();
    // Two cases are told apart: a take that fails ends quietly, while one that succeeds but finds
    // nothing means an earlier click already has the release.
    if (!taken) co_return;
    if (!*taken) {
        log::out("[update] 升级已在进行或已消费,忽略本次点击");
        co_return;
    }
    const Release release = std::move(**taken);
    log::out("[update] 开始下载安装 v{}", release.version);
    // The target is worked out anew here; nothing is carried over from run_check except the
    // release.
    auto updater = make_updater(*host);
    // co_await stays out of ?: — GCC 12 miscompiles a co_await inside a conditional expression.
    Result<void> installed = Result<void>{};
    if (updater) installed = co_await download_and_install(*host, *updater, release);
    else installed = updater.error();
    if (!installed) {
        log::err("[update] 升级失败:{}(可稍后重试)", installed.error().chain());
        co_return;
    }
    log::out("[update] 安装完成,重启");
    // Reaching this line implies that updater holds a value, since a failed make_updater was
    // turned into the error handled above.
    if (host->app) host->app->restart(updater->target);
}

}  // namespace

void spawn_check(std::shared_ptr<Host> host) {
    // The executor is copied out first: argument evaluation order is unspecified, so reading
    // host->runtime in the same call that moves host could meet an empty pointer. The host must
    // not be null.
    auto ex = host->runtime;
    asio::co_spawn(ex, run_check(std::move(host)), asio::detached);
}

void install_pending(std::shared_ptr<Host> host) {
    auto ex = host->runtime;
    // As in spawn_check, the executor is read before host is moved away.
    asio::co_spawn(ex, run_install(std::move(host)), asio::detached);
}

void restart_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // args supplies the whole argument list including argv[0]; program is not added to it. The
    // pointers refer to the strings in args, and execv needs the closing null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // execv returns only when it fails; on success the new program has already replaced this
    // process. After a failure the current program logs the reason and carries on.
    log::err("[update] 重启失败:{}", std::strerror(errno));
}

}  // namespace dictova::update
