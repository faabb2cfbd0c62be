#pragma once
// Whole-file reads and writes for test fixtures (no error handling: a fixture that cannot be
// written shows up as the assertion that follows).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dictova::test_support {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

inline bool exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

inline unsigned mode_of(const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
}

}  // namespace dictova::test_support
