// With no Secret Service on the bus: reads fall back to the file, saves refuse and say why.
#include "config/config.hpp"
#include "support/keyring.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

using dictova::config::RawConfig;
using dictova::test_support::read_file;
using dictova::test_support::settings;
using dictova::test_support::TestHome;

// Puts a key into the file, reads it back through settings(), then tries two saves and checks that
// both leave the file byte for byte alone. The first assertion is the precondition: if a keyring
// answers, the test stops before it writes anything.
TEST(ConfigWithoutStore, ReadsCountAsMissingAndSavesFailNamingTheStore) {
    ASSERT_FALSE(dictova::test_support::keyring().get("ark_api_key")) << "a Secret Service is reachable";
    TestHome home;
    const std::string older = R"({"ark_api_key": "file-ark", "launch_at_login": true})";
    home.write(home.config_json(), older);

    auto raw = settings().read_raw();
    EXPECT_EQ(raw, (RawConfig{{}, {}, "file-ark", true, {}, {}}));

    // An empty configuration must fail too: written out, it would wipe the key from the file.
    for (const auto& attempt : {*raw, RawConfig{}}) {
        auto r = settings().save(attempt);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().chain().find("系统密钥环(Secret Service)"), std::string::npos) << r.error().chain();
        EXPECT_EQ(read_file(home.config_json()), older) << "the file holding the only copy stays as it was";
    }
}
