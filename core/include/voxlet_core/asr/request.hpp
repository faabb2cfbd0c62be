#pragma once
// What surrounds one streaming recognition: the connection settings, the request document that
// opens it, and the result records decoded from the service's responses.

#include "voxlet_core/error.hpp"
#include "voxlet_core/masked.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxlet_core::asr {

struct AsrConfig {
    std::string app_key;
    std::string access_key;
    std::string resource_id;
    std::string endpoint;              // absolute ws:// or wss:// URL
    std::optional<std::string> token;  // hosted mode: sent as a bearer token instead of the keys
    // Words and phrases the service should favour; none leaves the opening request as it always was.
    std::vector<std::string> hotwords{};

    bool operator==(const AsrConfig&) const = default;
};

// `AsrConfig { app_key: "abcd…", access_key: "<redacted>", resource_id: "…", endpoint: "…" }`:
// keys masked, the token left out entirely.
std::string debug(const AsrConfig& config);
// Printing (tests, logs) goes through the masked form only.
std::ostream& operator<<(std::ostream& os, const AsrConfig& config);

// The request document that opens every recognition, the same in both modes. Serialize it with
// dump() (compact, members sorted). Hotwords, when there are any, go in `request.corpus.context`
// as the service's own JSON text; without them the document is byte for byte the plain one.
nlohmann::json build_config_json(std::span<const std::string> hotwords = {});

// The streaming endpoint takes hotwords up to about 100 tokens and rejects the session beyond.
inline constexpr std::size_t kHotwordTokenLimit = 100;
// A cautious estimate of what the service's tokenizer makes of the list: one token per CJK
// character, one per started four letters or digits of a Latin word, one per other symbol.
std::size_t hotword_tokens(std::span<const std::string> hotwords);

struct Utterance {
    std::string text;
    bool definite = false;
    std::uint64_t start_time = 0;
    std::uint64_t end_time = 0;

    bool operator==(const Utterance&) const = default;
};

struct AsrResult {
    std::string text;
    std::vector<Utterance> utterances;

    bool operator==(const AsrResult&) const = default;
};

// Strict decoding of a response's `result` member: an object; known members must have their
// type (null is not a string; times are non-negative integers that fit in 64 bits); unknown
// members are ignored; missing ones take their defaults. A parsed value cannot hold a member
// twice: a duplicate in the response text was already resolved by the reader that produced it.
Result<AsrResult> decode_asr_result(const nlohmann::json& value);
// The same from JSON text, where a member named twice is also a decode error.
Result<AsrResult> decode_asr_result_text(std::string_view json_text);

std::string debug(const AsrResult& result);
std::ostream& operator<<(std::ostream& os, const AsrResult& result);

}  // namespace voxlet_core::asr

// "{}" and "{:?}" both give the masked debug text.
template <>
struct fmt::formatter<voxlet_core::asr::AsrConfig> : voxlet_core::MaskedFormatter<voxlet_core::asr::AsrConfig> {};
