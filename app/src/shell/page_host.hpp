#pragma once
// The page windows in a process of their own. The program started again with kPageHostFlag hosts
// them and hands every page invocation back to the app, so the app never starts a web engine: once
// the pages are let go and the host ends, everything the engine held goes with it.
//
// Between the two, one JSON object a line over a socket pair:
//   app → host   {"open":LABEL}  {"event":NAME,"payload":…}  {"reply":ID,"ok":…,"value":…,"error":…}
//   host → app   {"opened":LABEL}  {"invoke":ID,"label":LABEL,"message":TEXT}  {"released":true}

#include "ui/bridge.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::shell {

inline constexpr std::string_view kPageHostFlag = "--page-host";
// The host's end of the socket.
inline constexpr int kPageHostFd = 3;

struct PageHostCommand {
    std::vector<std::string> argv;       // the program and kPageHostFlag
    std::vector<std::string> unset_env;  // what the app set for itself only
};

// One JSON object a line, both ways, on the default GLib main context. `on_message` and `on_closed`
// (once, at the end of the stream or an error) may destroy the channel.
class LineChannel {
public:
    using OnMessage = std::function<void(const nlohmann::json&)>;
    LineChannel(int fd, OnMessage on_message, std::function<void()> on_closed);  // takes `fd`
    ~LineChannel();
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    void send(const nlohmann::json& message);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The app's side: starts the host at the first opening, hands it openings and events, runs its
// invocations through `bridge`, and ends it once it has let its pages go. GUI thread only.
class PageHostClient {
public:
    PageHostClient(PageHostCommand command, const ui::Bridge& bridge, std::function<void()> on_released);
    ~PageHostClient();
    PageHostClient(const PageHostClient&) = delete;
    PageHostClient& operator=(const PageHostClient&) = delete;

    // False when no host could be started.
    bool open(std::string_view label);
    void emit(std::string_view event, const nlohmann::json& payload);

    struct Host;

private:
    void ended(bool released);

    PageHostCommand command_;
    const ui::Bridge& bridge_;
    std::function<void()> on_released_;
    std::shared_ptr<Host> host_;
};

// How long after the last page window closed the pages are let go: a minute, or
// DICTOVA_PAGE_RELEASE_S seconds (for measuring what a closed page costs without the wait).
std::chrono::milliseconds page_release_delay();

// The host's whole life, from main: the page windows until the app closes its end. Never returns.
[[noreturn]] void run_page_host(int argc, char** argv);

}  // namespace dictova::shell
