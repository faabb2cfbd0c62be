#pragma once
// WebKitGTK plumbing: the app's own URI scheme serving the embedded pages, and web views that
// carry the page bridge and never leave that scheme.

#include "ui/bridge.hpp"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dictova::shell {

inline constexpr std::string_view kScheme = "dictova";
inline constexpr std::string_view kOrigin = "dictova://app/";
// Pages may load their own files only; styles may also be inline.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src dictova:; style-src dictova: 'unsafe-inline'; img-src dictova: data:; "
    "font-src dictova:; connect-src dictova:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A page file by its path under the pages folder ("settings.html"); none when there is no such file.
using PageSource = std::function<std::optional<std::string>(std::string_view path)>;
PageSource embedded_pages();

std::string page_uri(std::string_view page);

// A web context (ephemeral: nothing is written to disk) that serves `pages` at dictova://app/.
class WebContext {
public:
    explicit WebContext(PageSource pages);
    ~WebContext();
    WebContext(const WebContext&) = delete;
    WebContext& operator=(const WebContext&) = delete;

    WebKitWebContext* get() const { return ctx_; }

private:
    WebKitWebContext* ctx_ = nullptr;
    PageSource* pages_ = nullptr;  // owned; the scheme handler's data
};

// Where a page's invocation goes: (window label, message, respond).
using PageInvoke = std::function<void(std::string_view label, std::string_view message, ui::Bridge::Respond)>;

// A web view for the window `label`: `window.dictova` injected, invocations handed to `invoke` as
// that label, navigation outside the app's scheme refused. `invoke` must outlive it.
// With `related`, the view runs in that view's web process.
WebKitWebView* create_web_view(const WebContext& context, std::string_view label, const PageInvoke& invoke,
                               WebKitWebView* related = nullptr);

// Calls the page's listeners for `event` with `payload` (passed as data, never spliced into script).
void deliver_event(WebKitWebView* view, std::string_view event, const nlohmann::json& payload);

}  // namespace dictova::shell
