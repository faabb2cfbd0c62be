// Secrets in the freedesktop Secret Service (GNOME Keyring, KWallet) through libsecret: one item
// per account, with the attributes service = "com.corvane.dictova" and account = the field's key.

#include "platform/secret/store.hpp"
#include "platform/glib/gerror.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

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
        gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                            value.get(), nullptr, &err, "service", service.c_str(),
                                                            "account", acct.c_str(), nullptr);
        if (err || !stored) return take(err);
        return voxlet_core::ok();
    }

Result<void> SecretServiceStore::remove(std::string_view account) {
        const std::string service(kCredentialService), acct(account);
        GError* err = nullptr;
        secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account", acct.c_str(),
                                   nullptr);
        if (err) return take(err);
        return voxlet_core::ok();
}

}  // namespace dictova::platform::secret
