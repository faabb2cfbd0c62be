#pragma once
// The release manifest served at "/releases/latest.json":
// {"version":"0.4.0","notes":"…","pub_date":"…","platforms":{"linux-x86_64":{"url":"…","signature":"…"}}}
// where `signature` is the base64 of a minisign signature file.

#include "voxlet_core/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dictova::update {

struct Release {
    std::string version;  // as announced, without a leading "v"
    std::string notes;
    std::string pub_date;
    std::string url;        // of this platform's package
    std::string signature;  // minisign signature file text (decoded from the manifest's base64)
};

// Parses the manifest and picks `platform_key`'s package. A manifest without that platform, a
// non-semantic version or a missing field is an error.
voxlet_core::Result<Release> parse_manifest(std::string_view json_text, std::string_view platform_key);

struct SemVer {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::string pre;  // pre-release identifiers, "" for a release
};

std::optional<SemVer> parse_semver(std::string_view text);  // a leading "v" is allowed

// Semantic-version precedence: negative, zero or positive.
int compare(const SemVer& a, const SemVer& b);

// True when `candidate` is a strictly newer semantic version than `current`.
bool is_newer(std::string_view candidate, std::string_view current);

// "linux-x86_64", "linux-aarch64" … for the machine this runs on.
std::string platform_key();

}  // namespace dictova::update
