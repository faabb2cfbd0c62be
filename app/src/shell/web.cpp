/*
 * Answers page requests on the app's own URI scheme and builds web views that can load nothing
 * else. WebContext registers serve() with a page source; create_web_view() then adds the bridge
 * script, the message handler and the navigation rules to each view. A page's call travels through
 * on_message() to the view's PageInvoke and comes back through a respond callback, while
 * deliver_event() carries events the other way. The code here reaches the engine through
 * web_engine() and dereferences it unchecked, so a caller must first have seen it return non-null.
 */
#include "shell/web.hpp"

#include "shell/embedded.hpp"
#include "shell/web_engine.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>

namespace dictova::shell {

namespace {

// Turns the URI into a path, asks the page source for it, and finishes the request either with an
// error or with a 200 response.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    const WebEngine& e = *web_engine();
    const auto& pages = *static_cast<PageSource*>(data);
    const std::string uri = e.webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> body;
    std::string path;
    if (uri.rfind(kOrigin, 0) == 0) {
        path = uri.substr(kOrigin.size());
        path = path.substr(0, path.find_first_of("?#"));
        body = pages(path);
    }
    // Tests for a missing file, not an empty one: a file of zero bytes is still served with status
    // 200.
    if (!body) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "找不到页面文件:%s", uri.c_str());
        e.webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(body->size());
    // g_bytes_new copies the data, because the stream may be read after this function has returned
    // and body is gone.
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = e.webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string mime(mime_type(path));
    e.webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    e.webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The response takes over these headers in set_http_headers, so they are not released here.
    SoupMessageHeaders* headers = e.soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    e.soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    e.soup_message_headers_append(headers, "Cache-Control", "no-store");
    e.webkit_uri_scheme_response_set_http_headers(response, headers);
    e.webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

bool is_app_uri(const char* uri) { return uri && std::string_view(uri).rfind(kOrigin, 0) == 0; }

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves the remaining
// kinds to its default handling.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    const WebEngine& e = *web_engine();
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = e.webkit_navigation_policy_decision_get_navigation_action(
                reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
            const char* uri = e.webkit_uri_request_get_uri(e.webkit_navigation_action_get_request(action));
            if (is_app_uri(uri)) e.webkit_policy_decision_use(decision);
            else e.webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // New windows are refused whatever their URI, even for the app's own pages.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: e.webkit_policy_decision_ignore(decision); return TRUE;
        default: return FALSE;
    }
}

// The page is the whole window: no way back, forward or to a reload that would lose its state.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    const WebEngine& e = *web_engine();
    // Removing an item changes the menu's own list, so the loop walks a shallow copy. Freeing that
    // copy later releases only its links, not the items.
    GList* items = g_list_copy(e.webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        switch (e.webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
            case WEBKIT_CONTEXT_MENU_ACTION_STOP:
            case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK: e.webkit_context_menu_remove(menu, item); break;
            default: break;
        }
    }
    g_list_free(items);
    // TRUE from this signal suppresses the menu.
    return e.webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}

// Signal data for one view: the label is a copy, but invoke is borrowed and must stay alive as
// long as the view can send messages.
struct Binding {
    std::string label;
    const PageInvoke* invoke;
};

// Hands a page's message on unparsed, together with a callback for the answer. Returning TRUE
// claims the reply, which may then be sent after the handler has returned.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    const WebEngine& e = *web_engine();
    const auto* binding = static_cast<const Binding*>(data);
    JSCContext* js = e.jsc_value_get_context(value);
    // These two references keep the script context and the reply alive until respond runs, however
    // late that is.
    g_object_ref(js);
    e.webkit_script_message_reply_ref(reply);
    // Must run exactly once per message: it gives up both references taken above, so a second call
    // would use released objects and a dropped callback would leak them.
    auto respond = [&e, reply, js](const ui::BridgeReply& r) {
        const std::string text = ui::encode_reply(r);
        JSCValue* answer = e.jsc_value_new_string(js, text.c_str());  // JSON escapes every NUL
        e.webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        e.webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    };
    // A value that is not a string is answered at once with a failure, so the page's call still
    // completes.
    if (!e.jsc_value_is_string(value)) {
        respond(ui::BridgeReply::failure("无效的命令调用"));
        return TRUE;
    }
    char* message = e.jsc_value_to_string(value);
    const std::string text = message ? message : "";
    g_free(message);
    (*binding->invoke)(binding->label, text, std::move(respond));
    return TRUE;
}

}  // namespace

PageSource embedded_pages() {
    return [](std::string_view path) -> std::optional<std::string> {
        if (auto bytes = find_file(page_files(), path)) return std::string(*bytes);
        return std::nullopt;
    };
}

std::string page_uri(std::string_view page) { return std::string(kOrigin) + std::string(page); }

// The source lives on the heap because the scheme handler keeps its raw address. No destroy
// function is registered with it, so the destructor has to free it.
WebContext::WebContext(PageSource pages) : pages_(new PageSource(std::move(pages))) {
    const WebEngine& e = *web_engine();
    WebKitWebsiteDataManager* data = e.webkit_website_data_manager_new_ephemeral();
    ctx_ = e.webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    e.webkit_web_context_set_cache_model(ctx_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = e.webkit_web_context_get_security_manager(ctx_);
    const std::string scheme(kScheme);
    // Makes the engine treat the pages as a secure origin, which some web APIs require.
    e.webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    e.webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    e.webkit_web_context_register_uri_scheme(ctx_, scheme.c_str(), serve, pages_, nullptr);
}

// serve() reads the page source, so the context is released before the source is freed. Views made
// from this context should be gone by then.
WebContext::~WebContext() {
    g_object_unref(ctx_);
    delete pages_;
}

// The returned view still has its floating reference, which the container it is added to takes
// over.
WebKitWebView* create_web_view(const WebContext& context, std::string_view label, const PageInvoke& invoke,
                               WebKitWebView* related) {
    const WebEngine& e = *web_engine();
    WebKitUserContentManager* content = e.webkit_user_content_manager_new();
    // The program's own copy, whatever page source the views are given.
    static const std::string bridge_script(find_file(page_files(), "bridge.js").value_or(""));
    // Injected at document start, so window.dictova exists before the page's own scripts run;
    // subframes do not get it.
    WebKitUserScript* script = e.webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    e.webkit_user_content_manager_add_script(content, script);
    e.webkit_user_script_unref(script);
    // The handler name must match the detail after "::" in the signal connected next, or messages
    // never reach on_message().
    e.webkit_user_content_manager_register_script_message_handler_with_reply(content, "dictova", nullptr);
    g_signal_connect_data(
        content, "script-message-with-reply-received::dictova", G_CALLBACK(on_message),
        new Binding{std::string(label), &invoke}, [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); },
        GConnectFlags(0));

    // The console switch looks only at whether the variable exists, so even an empty value turns
    // it on.
    WebKitSettings* settings = e.webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE, "enable-write-console-messages-to-stdout",
        g_getenv("DICTOVA_PAGE_CONSOLE") != nullptr, nullptr);
    // With a related view, context is not passed on: the new view takes its context from the
    // related one.
    auto* view = as_web_view(e, related ? g_object_new(e.webkit_web_view_get_type(), "related-view", related,
                                                       "user-content-manager", content, "settings", settings, nullptr)
                                        : g_object_new(e.webkit_web_view_get_type(), "web-context", context.get(),
                                                       "user-content-manager", content, "settings", settings, nullptr));
    // The view holds its own references to the settings and the content manager.
    g_object_unref(settings);
    g_object_unref(content);

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(trim_context_menu), nullptr);
    return view;
}

// Fire and forget: no callback is given, so a script error or a missing listener goes unnoticed
// here.
void deliver_event(WebKitWebView* view, std::string_view event, const nlohmann::json& payload) {
    const WebEngine& e = *web_engine();
    const std::string name(event);
    // Invalid UTF-8 is replaced instead of making dump() throw; the string variant below also
    // needs valid UTF-8.
    const std::string data = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The dictionary keys become the names of the variables used in the script below. The payload
    // arrives there as JSON text, not as an object.
    g_variant_dict_insert(&args, "event", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", data.c_str());
    e.webkit_web_view_call_async_javascript_function(
        view, "window.dictova && window.dictova.__deliver(event, payload);", -1, g_variant_dict_end(&args), nullptr,
        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace dictova::shell
