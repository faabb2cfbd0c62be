/*
 * Creates invite codes, tokens and ids from OpenSSL's random source and turns codes and tokens
 * into the keyed hashes under which they are stored. A Secret can be made only through from or
 * load, so each one has passed the length check. Typed codes must go through normalise_code before
 * code_hash, because a single differing byte gives another hash.
 */
#include "secrets.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace dictova::relay {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// Must stay free of lower-case letters: normalise_code upper-cases what is typed, so a code
// containing one would never match its hash.
constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

// Throws instead of returning, so that no code, token or id is ever built from an unfilled buffer.
void random_bytes(unsigned char* out, int n) {
    if (RAND_bytes(out, n) != 1) throw std::runtime_error("the system random source failed");
}

std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0f];
    }
    return out;
}

// Uniform over the alphabet: bytes past the largest multiple of its size are drawn again.
char random_code_char() {
    // 256 % 31 is 8, so the limit is 248 and bytes 248 to 255 are redrawn. Without that, the first
    // 8 characters would come up 9 times in 256 and the others 8 times.
    constexpr unsigned limit = 256 - 256 % kAlphabet.size();
    while (true) {
        unsigned char b = 0;
        random_bytes(&b, 1);
        if (b < limit) return kAlphabet[b % kAlphabet.size()];
    }
}

}  // namespace

// Trailing line ends are dropped before the length is checked, so a key read from a file and the
// same key from the environment give equal hashes.
Result<Secret> Secret::from(std::string key) {
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (key.size() < 16) return Error("服务端密钥太短(至少 16 个字节)");
    return Secret(std::move(key));
}

// A given file is final: if it cannot be read, the environment is not tried instead.
Result<Secret> Secret::load(const std::string& file) {
    if (!file.empty()) {
        std::ifstream in(file);
        std::string line;
        if (!in || !std::getline(in, line)) return Error("读不了密钥文件 " + file);
        return from(std::move(line));
    }
    const char* env = std::getenv("DICTOVA_RELAY_SECRET");
    if (!env || !*env) return Error("缺少服务端密钥:设置 DICTOVA_RELAY_SECRET 或用 --secret-file FILE");
    return from(env);
}

std::string Secret::hmac(std::string_view purpose, std::string_view value) const {
    std::string message(purpose);
    // The zero byte marks where the purpose ends, so no other split of the same characters gives
    // the same message.
    message += '\0';
    message += value;
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), out.data(), &len);
    return hex(out.data(), len);
}

// Changing either purpose string changes every hash, and stored codes or tokens would no longer be
// found.
std::string Secret::code_hash(std::string_view code) const { return hmac("invite-code", code); }
std::string Secret::token_hash(std::string_view token) const { return hmac("bearer-token", token); }

std::string new_invite_code() {
    std::string code = "DV-";
    for (int i = 0; i < 8; ++i) {
        if (i == 4) code += '-';
        code += random_code_char();
    }
    return code;
}

std::string new_token() {
    std::array<unsigned char, 32> raw{};
    random_bytes(raw.data(), static_cast<int>(raw.size()));
    // 32 bytes encode to 44 characters plus the terminating zero that EVP_EncodeBlock writes, so
    // 45 of the 48 are used. The loop drops the one '=', leaving 43.
    std::array<unsigned char, 48> b64{};
    const int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(raw.size()));
    std::string out = "dvt_";
    for (int i = 0; i < n; ++i) {
        const char c = static_cast<char>(b64[static_cast<std::size_t>(i)]);
        if (c == '=') break;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::string new_id() {
    std::array<unsigned char, 8> raw{};
    random_bytes(raw.data(), static_cast<int>(raw.size()));
    return hex(raw.data(), raw.size());
}

std::string mask_code(std::string_view code) {
    // Below 6 characters the loop would hide nothing and show the text whole.
    if (code.size() < 6) return "****";
    std::string out(code);
    for (std::size_t i = 3; i + 2 < out.size(); ++i)
        if (out[i] != '-') out[i] = '*';
    return out;
}

// Blank input gives an empty string. Only the ends are trimmed, so spaces inside a code remain and
// keep it from matching.
std::string normalise_code(std::string_view code) {
    const auto first = code.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "";
    const auto last = code.find_last_not_of(" \t\r\n");
    std::string out(code.substr(first, last - first + 1));
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace dictova::relay
