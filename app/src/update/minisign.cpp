/*
 * Reads minisign keys and signature files and checks them with libsodium. Both public checks go
 * through read_signature, which settles the format, algorithm and key id, and through
 * verify_trusted_comment, which ties the comment to the signature bytes. verify checks the data as
 * well, while signed_trusted_comment works without it and so proves nothing about a package's
 * contents. Each gives out the comment only after its checks have passed.
 */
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

// Empty lines are dropped, so callers index the non-empty lines: "a\r\n\nb" gives "a" and "b". A
// last line without a newline still counts.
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
    // The static makes initialisation run once, even with several threads calling. sodium_init
    // returns 1 when the library was already set up, so only a negative value is a failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::string base64_decode_or_empty(std::string_view text) {
    // Decoded base64 is shorter than its text, so a buffer of the text's size is enough. Failure
    // and empty input both give an empty string, which callers catch by checking the size or
    // emptiness of the result.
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
        // Text without the comment marker is either an encoded key file or a bare key line. Only
        // if decoding reveals the marker does the decoded text take over; otherwise the input is
        // kept and read as the key line itself.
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
    // The 42 bytes are the algorithm (2), the key id (8) and the key (32), which gives the offsets
    // 2 and 10 used below. The size check must come first, as the copies rely on it.
    if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) return Error("公钥格式无效");
    PublicKey pk;
    std::memcpy(pk.key_id.data(), raw.data() + 2, 8);
    std::memcpy(pk.key.data(), raw.data() + 10, 32);
    return pk;
}

namespace {

struct SignatureFile {
    std::string signature;  // algorithm (2), key id (8), signature (64)
    std::string trusted_comment;
    std::string global_signature;
};

voxlet_core::Result<SignatureFile> read_signature(const PublicKey& key, std::string_view signature_file) {
    if (!init_sodium()) return Error("libsodium 初始化失败");
    auto ls = lines_of(signature_file);
    // The four lines are taken by position: untrusted comment, signature, trusted comment, global
    // signature. Lines after the fourth are ignored.
    if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
        return Error("签名文件格式无效");
    SignatureFile f;
    f.signature = base64_decode_or_empty(ls[1]);
    if (f.signature.size() != 74) return Error("签名格式无效");
    const std::string alg = f.signature.substr(0, 2);
    if (alg != "Ed" && alg != "ED") return Error("不支持的签名算法");
    // The exact size of 74 checked above keeps this read, and the later ones at offset 10, within
    // bounds.
    if (std::memcmp(f.signature.data() + 2, key.key_id.data(), 8) != 0) return Error("签名所用的密钥与公钥不符");
    f.trusted_comment = std::string(ls[2].substr(std::strlen("trusted comment: ")));
    f.global_signature = base64_decode_or_empty(ls[3]);
    if (f.global_signature.size() != crypto_sign_BYTES) return Error("可信注释签名格式无效");
    return f;
}

// The trusted comment is signed together with the signature itself.
voxlet_core::Result<void> verify_trusted_comment(const PublicKey& key, const SignatureFile& f) {
    // The signed message is the 64 signature bytes followed by the comment without its "trusted
    // comment: " label. Algorithm and key id, the first 10 bytes, are left out.
    std::string signed_part(f.signature.data() + 10, 64);
    signed_part.append(f.trusted_comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(f.global_signature.data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return Error("可信注释签名校验失败");
    return {};
}

}  // namespace

voxlet_core::Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
    auto f = read_signature(key, signature_file);
    if (!f) return std::move(f).error();
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(f->signature.data() + 10);
    int bad;
    if (f->signature.compare(0, 2, "ED") == 0) {
        // With "ED" the signature covers the 64-byte BLAKE2b hash of the data, not the data
        // itself, so the hash length must stay at crypto_generichash_BYTES_MAX.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                           0);
        bad = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                          key.key.data());
    }
    if (bad) return Error("签名校验失败");
    if (auto ok = verify_trusted_comment(key, *f); !ok) return std::move(ok).error();
    return std::move(f->trusted_comment);
}

voxlet_core::Result<std::string> signed_trusted_comment(const PublicKey& key, std::string_view signature_file) {
    auto f = read_signature(key, signature_file);
    if (!f) return std::move(f).error();
    if (auto ok = verify_trusted_comment(key, *f); !ok) return std::move(ok).error();
    return std::move(f->trusted_comment);
}

}  // namespace dictova::update
