#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace dictova::update {
namespace {

using voxlet_core::Error;

// Only the line ending goes: the trusted comment is signed byte for byte.
std::string_view trim_line(std::string_view s) {
    while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = trim_line(text.substr(0, nl));
        if (!line.empty()) out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool init_sodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::string base64_decode_or_empty(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n\t",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(len);
    return out;
}

voxlet_core::Result<PublicKey> parse_public_key(std::string_view text) {
    std::string file(text);
    // The manifest keeps the base64 of the whole key file.
    if (file.find("untrusted comment:") == std::string::npos) {
        auto decoded = base64_decode_or_empty(trim_line(text));
        if (decoded.find("untrusted comment:") != std::string::npos) file = decoded;
    }
    auto ls = lines_of(file);
    std::string_view key_line;
    for (auto l : ls)
        if (!l.starts_with("untrusted comment:")) {
            key_line = l;
            break;
        }
    auto raw = base64_decode_or_empty(key_line);
    if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) return Error("公钥格式无效");
    PublicKey pk;
    std::memcpy(pk.key_id.data(), raw.data() + 2, 8);
    std::memcpy(pk.key.data(), raw.data() + 10, 32);
    return pk;
}

voxlet_core::Result<void> verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
    if (!init_sodium()) return Error("libsodium 初始化失败");
    auto ls = lines_of(signature_file);
    if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
        return Error("签名文件格式无效");
    auto sig = base64_decode_or_empty(ls[1]);
    if (sig.size() != 74) return Error("签名格式无效");
    const std::string alg = sig.substr(0, 2);
    if (alg != "Ed" && alg != "ED") return Error("不支持的签名算法");
    if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0) return Error("签名所用的密钥与公钥不符");
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);

    int bad;
    if (alg == "ED") {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                          key.key.data());
    }
    if (bad) return Error("签名校验失败");

    // The trusted comment is signed together with the signature itself.
    auto trusted = ls[2].substr(std::strlen("trusted comment: "));
    auto global = base64_decode_or_empty(ls[3]);
    if (global.size() != crypto_sign_BYTES) return Error("可信注释签名格式无效");
    std::string signed_part(sig.data() + 10, 64);
    signed_part.append(trusted);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return Error("可信注释签名校验失败");
    return {};
}

}  // namespace dictova::update
