#pragma once
// The web engine's functions, looked up in the engine's library when the first page opens instead
// of linked: the app, whose pages live in a page host, then never maps the engine, its JavaScript
// engine or the forty-odd libraries they bring (a third of its memory at rest).

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace dictova::shell {

#define DICTOVA_WEB_ENGINE_FUNCTIONS(X)                                       \
    X(jsc_value_get_context)                                                  \
    X(jsc_value_is_string)                                                    \
    X(jsc_value_new_string)                                                   \
    X(jsc_value_to_boolean)                                                   \
    X(jsc_value_to_string)                                                    \
    X(soup_message_headers_append)                                            \
    X(soup_message_headers_new)                                               \
    X(webkit_context_menu_get_items)                                          \
    X(webkit_context_menu_get_n_items)                                        \
    X(webkit_context_menu_item_get_stock_action)                              \
    X(webkit_context_menu_remove)                                             \
    X(webkit_navigation_action_get_request)                                   \
    X(webkit_navigation_policy_decision_get_navigation_action)                \
    X(webkit_policy_decision_ignore)                                          \
    X(webkit_policy_decision_use)                                             \
    X(webkit_script_message_reply_ref)                                        \
    X(webkit_script_message_reply_return_value)                               \
    X(webkit_script_message_reply_unref)                                      \
    X(webkit_security_manager_register_uri_scheme_as_cors_enabled)            \
    X(webkit_security_manager_register_uri_scheme_as_secure)                  \
    X(webkit_settings_new_with_settings)                                      \
    X(webkit_uri_request_get_uri)                                             \
    X(webkit_uri_scheme_request_finish_error)                                 \
    X(webkit_uri_scheme_request_finish_with_response)                         \
    X(webkit_uri_scheme_request_get_uri)                                      \
    X(webkit_uri_scheme_response_new)                                         \
    X(webkit_uri_scheme_response_set_content_type)                            \
    X(webkit_uri_scheme_response_set_http_headers)                            \
    X(webkit_uri_scheme_response_set_status)                                  \
    X(webkit_user_content_manager_add_script)                                 \
    X(webkit_user_content_manager_new)                                        \
    X(webkit_user_content_manager_register_script_message_handler_with_reply) \
    X(webkit_user_script_new)                                                 \
    X(webkit_user_script_unref)                                               \
    X(webkit_web_context_get_security_manager)                                \
    X(webkit_web_context_new_with_website_data_manager)                       \
    X(webkit_web_context_register_uri_scheme)                                 \
    X(webkit_web_context_set_cache_model)                                     \
    X(webkit_web_view_call_async_javascript_function)                         \
    X(webkit_web_view_evaluate_javascript)                                    \
    X(webkit_web_view_evaluate_javascript_finish)                             \
    X(webkit_web_view_get_type)                                               \
    X(webkit_web_view_load_uri)                                               \
    X(webkit_website_data_manager_new_ephemeral)

struct WebEngine {
// A member name cannot stand in parentheses.
#define DICTOVA_WEB_ENGINE_POINTER(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
    DICTOVA_WEB_ENGINE_FUNCTIONS(DICTOVA_WEB_ENGINE_POINTER)
#undef DICTOVA_WEB_ENGINE_POINTER
};

// Loaded at the first call, on the GUI thread; null, with the reason logged once, when the engine's
// library or one of its functions is missing.
const WebEngine* web_engine();

// The engine's cast macros call its type functions by name; these reach them through the table.
inline WebKitWebView* as_web_view(const WebEngine& engine, gpointer object) {
    return G_TYPE_CHECK_INSTANCE_CAST(object, engine.webkit_web_view_get_type(), WebKitWebView);
}

}  // namespace dictova::shell
