/*
 * Points the process at a fresh temporary directory tree and deletes that tree when the object
 * goes. The constructor sets the two directory variables and unsets those in kSettingsEnv, so it
 * must run before the code under test reads its environment. Environment variables belong to the
 * whole process, so only the latest TestHome is in effect.
 */
#pragma once
// A private HOME and XDG_CONFIG_HOME per test, with the environment that the settings read
// cleared, and the log lines written meanwhile.

#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace dictova::test_support {

inline constexpr const char* kSettingsEnv[] = {
    "DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY",       "ARK_API_KEY",          "DICTOVA_TOKEN",
    "ARK_MODEL",      "DICTOVA_HOSTED_BASE_URL", "DICTOVA_ASR_ENDPOINT", "DICTOVA_ARK_ENDPOINT",
};

class TestHome {
public:
    TestHome() {
        // mkdtemp replaces the X's in place, so it needs a writable string.
        std::string t = (std::filesystem::temp_directory_path() / "dictova-home-XXXXXX").string();
        root = ::mkdtemp(t.data());
        home = root / "home";
        config_home = home / ".config";
        data_dir = config_home / "com.corvane.dictova";
        // Only `home` is created; the config folders stay absent until write() or the code under
        // test makes them.
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
        for (const char* name : kSettingsEnv) ::unsetenv(name);
    }
    ~TestHome() {
        std::error_code ec;
        // A test may have taken away access to the root, which would block the removal. The error
        // codes keep the destructor from throwing.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root, ec);
    }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    std::filesystem::path config_json() const { return data_dir / "config.json"; }
    std::filesystem::path history() const { return data_dir / "history.jsonl"; }

    void write(const std::filesystem::path& p, const std::string& bytes) const {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

    std::filesystem::path root, home, config_home, data_dir;
};

}  // namespace dictova::test_support
