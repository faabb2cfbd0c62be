// Secrets in the freedesktop Secret Service (GNOME Keyring, KWallet) through libsecret: one item
// per account, with the attributes service = "com.corvane.dictova" and account = the field's key.

#include "platform/secret/store.hpp"
#include "platform/glib/gerror.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <string_view>

namespace dictova::platform::secret {
namespace {

using voxlet_core::Error;
using voxlet_core::Result;

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = "com.corvane.dictova.Secret";
        // Matched by attributes alone, so items made by other tools (secret-tool) are found too.
        x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

Error take(GError* err) { return glib::take_gerror(err, "unknown Secret Service error"); }

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// Deletes every item with this service and account except one of our schema holding `secret`.
Result<void> drop_all_but(const std::string& service, const std::string& account, std::string_view secret) {
    GError* err = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> svc(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err));
    if (!svc) return take(err);
    std::unique_ptr<GHashTable, TableUnref> attrs(
        secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        svc.get(), schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err));
    if (err) return take(err);
    bool kept = false;
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (!kept) {
            std::unique_ptr<gchar, decltype(&g_free)> name(secret_item_get_schema_name(item), &g_free);
            std::unique_ptr<SecretValue, ValueUnref> held(secret_item_get_secret(item));
            gsize len = 0;
            const gchar* data = held ? secret_value_get(held.get(), &len) : nullptr;
            if (name && std::string_view(name.get()) == schema()->name && data &&
                std::string_view(data, len) == secret) {
                kept = true;
                continue;
            }
        }
        if (!secret_item_delete_sync(item, nullptr, &err)) return take(err);
    }
    return voxlet_core::ok();
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::get(std::string_view account) {
    const std::string service(kCredentialService), acct(account);
    GError* err = nullptr;
    // The binary calls keep the exact bytes, NUL included.
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        schema(), nullptr, &err, "service", service.c_str(), "account", acct.c_str(), nullptr));
    if (err) return take(err);
    if (!value) return std::optional<std::string>();
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    return std::optional<std::string>(std::string(data, len));
}

Result<void> SecretServiceStore::set(std::string_view account, std::string_view secret) {
    const std::string service(kCredentialService), acct(account);
    const std::string label = "Dictova: " + acct;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* err = nullptr;
    gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                          &err, "service", service.c_str(), "account", acct.c_str(), nullptr);
    if (err || !stored) return take(err);
    // The store replaces only an item of our own schema; one that another tool made with the same
    // service and account stays beside it and lookups would return either. Stored first, cleared
    // after, so a failure never leaves the account without its new value.
    return drop_all_but(service, acct, secret);
}

Result<void> SecretServiceStore::remove(std::string_view account) {
    const std::string service(kCredentialService), acct(account);
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account", acct.c_str(), nullptr);
    if (err) return take(err);
    return voxlet_core::ok();
}

}  // namespace dictova::platform::secret
