#pragma once
// A private HOME and XDG_CONFIG_HOME per test, with the environment that the settings read
// cleared, and the log lines written meanwhile.

#include "voxlet_core/log.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace dictova::testing {

inline constexpr const char* kSettingsEnv[] = {
    "DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY", "ARK_API_KEY", "DICTOVA_TOKEN", "ARK_MODEL",
    "DICTOVA_HOSTED_BASE_URL", "DICTOVA_ASR_ENDPOINT", "DICTOVA_ARK_ENDPOINT",
};

class TestHome {
public:
    TestHome() {
        std::string t = (std::filesystem::temp_directory_path() / "dictova-home-XXXXXX").string();
        root = ::mkdtemp(t.data());
        home = root / "home";
        config_home = home / ".config";
        data_dir = config_home / "com.corvane.dictova";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
        for (const char* name : kSettingsEnv) ::unsetenv(name);
    }
    ~TestHome() {
        std::error_code ec;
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

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

inline unsigned mode_of(const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
}

// Collects every log line while it lives (and keeps them off the terminal).
class LogCapture {
public:
    struct Line {
        voxlet_core::log::Stream stream;
        std::string text;
    };
    LogCapture() {
        voxlet_core::log::set_sink(
            [this](voxlet_core::log::Stream s, std::string_view l) {
                std::lock_guard lk(mu_);
                lines_.push_back({s, std::string(l)});
            },
            false);
    }
    ~LogCapture() { voxlet_core::log::set_sink(nullptr); }

    std::vector<std::string> out() const { return of(voxlet_core::log::Stream::Out); }
    std::vector<std::string> err() const { return of(voxlet_core::log::Stream::Err); }
    std::string all() const {
        std::lock_guard lk(mu_);
        std::string s;
        for (const auto& l : lines_) s += l.text + "\n";
        return s;
    }

private:
    std::vector<std::string> of(voxlet_core::log::Stream s) const {
        std::lock_guard lk(mu_);
        std::vector<std::string> v;
        for (const auto& l : lines_)
            if (l.stream == s) v.push_back(l.text);
        return v;
    }
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

}  // namespace dictova::testing
