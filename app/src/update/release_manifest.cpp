/*
 * Turns the manifest's JSON into a Release for one platform and orders semantic versions.
 * parse_manifest uses parse_semver to refuse a malformed version and base64_decode_or_empty to
 * unpack the signature, but it verifies no signature: what it returns is only what the manifest
 * claims. is_newer parses both versions and leaves the ordering to compare.
 */
#include "update/release_manifest.hpp"

#include "update/minisign.hpp"
#include "voxlet_core/json.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <vector>

namespace dictova::update {
namespace {

using voxlet_core::Error;

std::optional<unsigned long long> number(std::string_view s) {
    // A leading zero is refused, so "0" passes and "01" does not. from_chars must also consume the
    // whole text, which rules out signs and trailing characters, and a value too large for the
    // type comes back as an error.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    // Build metadata goes before the dash is looked for, because it may contain one: "1.2.3+a-b"
    // is a plain release, while "v1.2.3-rc.1+5" gives 1, 2, 3 and the pre-release "rc.1".
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    SemVer v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto parts = split(text, '.');
    if (parts.size() != 3) return std::nullopt;
    auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

int compare(const SemVer& a, const SemVer& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // With equal numbers a release ranks above its pre-releases: for 1.0.0 against 1.0.0-rc.1 this
    // is cmp(true, false), which is 1. Two releases give 0.
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    auto pa = split(a.pre, '.'), pb = split(b.pre, '.');
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
        if (na && nb) {
            // Digits are compared by length and then as text, so no identifier is too long for an
            // integer type: "rc.9" sorts before "rc.10" because 1 < 2.
            if (pa[i].size() != pb[i].size()) return cmp(pa[i].size(), pb[i].size());
            if (int c = pa[i].compare(pb[i])) return c < 0 ? -1 : 1;
        } else if (na != nb) {
            return na ? -1 : 1;  // numeric identifiers sort first
        } else if (int c = pa[i].compare(pb[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    // When all shared identifiers are equal the longer list wins, so "rc" sorts before "rc.1".
    return cmp(pa.size(), pb.size());
}

bool is_newer(std::string_view candidate, std::string_view current) {
    auto a = parse_semver(candidate), b = parse_semver(current);
    // If either version cannot be parsed the answer is false, so nothing is offered on a malformed
    // version.
    return a && b && compare(*a, *b) > 0;
}

voxlet_core::Result<Release> parse_manifest(std::string_view json_text, std::string_view platform) {
    auto parsed = voxlet_core::json::parse_strict(json_text);
    if (!parsed) return std::move(parsed).error().context("更新清单不是有效的 JSON");
    const auto& doc = *parsed;
    auto text_of = [](const voxlet_core::json::Json& obj, const char* key) -> std::optional<std::string> {
        auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (!doc.is_object()) return Error("更新清单格式无效");
    Release r;
    auto version = text_of(doc, "version");
    if (!version || !parse_semver(*version)) return Error("更新清单的版本号无效");
    // parse_semver has accepted the text, so it is not empty and [0] is valid. The "v" must go
    // because check_signed_version later compares this version as text, not as numbers.
    r.version = (*version)[0] == 'v' || (*version)[0] == 'V' ? version->substr(1) : *version;
    // Notes and date may be missing or of another type; they become empty instead of failing the
    // manifest.
    r.notes = text_of(doc, "notes").value_or("");
    r.pub_date = text_of(doc, "pub_date").value_or("");
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return Error("更新清单缺少 platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return Error::format("更新清单没有本平台({})的安装包", platform);
    auto url = text_of(*entry, "url");
    auto sig = text_of(*entry, "signature");
    if (!url || url->empty() || !sig) return Error("更新清单的安装包条目不完整");
    r.url = *url;
    r.signature = base64_decode_or_empty(*sig);
    if (r.signature.empty()) return Error("更新清单的签名不是有效的 base64");
    return r;
}

std::string platform_key() {
    utsname u{};
    // If uname fails the key is "linux-unknown", which parse_manifest looks up like any other.
    std::string machine = uname(&u) == 0 ? u.machine : "unknown";
    return "linux-" + machine;
}

}  // namespace dictova::update
