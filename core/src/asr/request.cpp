/*
 * Builds the JSON that opens a recognition and decodes the JSON results that come back. Decoding
 * walks each object by member: known names are type-checked, unknown ones skipped, and absent ones
 * keep their defaults. The first wrong type ends the decode with an error naming the path of the
 * bad value, so a caller gets a whole result or none. The code also estimates the token cost of a
 * hotword list and formats configs and results for debugging.
 */
#include "voxlet_core/asr/request.hpp"

#include "voxlet_core/json.hpp"
#include "voxlet_core/text.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ostream>
#include <utility>

namespace voxlet_core::asr {
namespace {

using Json = nlohmann::json;

// The JSON library calls all numbers "number", which would not explain why 1.5 was refused where
// an integer is due.
const char* type_name(const Json& v) { return v.is_number_float() ? "fractional number" : v.type_name(); }

Error wrong_type(std::string_view path, std::string_view expected, const Json& v) {
    return Error::format("识别结果格式错误: {} 应为{},实际为 {}", path, expected, type_name(v));
}

Result<std::string> decode_text(const Json& v, std::string_view path) {
    if (!v.is_string()) return wrong_type(path, "字符串", v);
    return v.get<std::string>();
}

Result<std::uint64_t> decode_time(const Json& v, std::string_view path) {
    // The reader stores non-negative integers as unsigned; a negative one is signed, a fraction
    // (or anything beyond 64 bits) is a float.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // This test is also true for unsigned values, so it must come second. What reaches it is
    // negative: -5 is quoted in the message, while 1.5 falls through to wrong_type.
    if (v.is_number_integer()) {
        return Error::format("识别结果格式错误: {} 应为非负整数,实际为 {}", path, v.get<std::int64_t>());
    }
    return wrong_type(path, "非负整数", v);
}

// `path` is this utterance's place in the document, so a bad member is reported as, say,
// result.utterances[2].end_time.
Result<Utterance> decode_utterance(const Json& v, const std::string& path) {
    if (!v.is_object()) return wrong_type(path, "对象", v);
    Utterance u;
    for (const auto& [name, member] : v.items()) {
        const std::string member_path = fmt::format("{}.{}", path, name);
        if (name == "text") {
            auto t = decode_text(member, member_path);
            if (!t) return std::move(t).error();
            u.text = std::move(*t);
        } else if (name == "definite") {
            if (!member.is_boolean()) return wrong_type(member_path, "布尔值", member);
            u.definite = member.get<bool>();
        } else if (name == "start_time" || name == "end_time") {
            auto t = decode_time(member, member_path);
            if (!t) return std::move(t).error();
            (name == "start_time" ? u.start_time : u.end_time) = *t;
        }
    }
    return u;
}

}  // namespace

// The two keys are printed through Masked, and the token is left out.
std::string debug(const AsrConfig& c) {
    return fmt::format("AsrConfig {{ app_key: {:?}, access_key: {:?}, resource_id: {}, endpoint: {} }}",
                       Masked(c.app_key), Masked(c.access_key), text::debug_quote(c.resource_id),
                       text::debug_quote(c.endpoint));
}

std::ostream& operator<<(std::ostream& os, const AsrConfig& config) { return os << debug(config); }

// The audio part declares 16000 samples of 2 bytes on one channel, or 32000 bytes per second of
// raw PCM. The blocks given to build_audio_packet must match it.
Json build_config_json(std::span<const std::string> hotwords) {
    Json doc = {
        {"user", {{"uid", "voxlet-doubao"}}},
        {"audio", {{"format", "pcm"}, {"codec", "raw"}, {"rate", 16000}, {"bits", 16}, {"channel", 1}}},
        {"request",
         {{"model_name", "bigmodel"}, {"enable_itn", true}, {"enable_punc", true}, {"enable_nonstream", true}}},
    };
    // With the single hotword Rust, context becomes the string {"hotwords":[{"word":"Rust"}]}.
    // With no hotwords, corpus is absent.
    if (!hotwords.empty()) {
        Json words = Json::array();
        for (const auto& w : hotwords) words.push_back({{"word", w}});
        // The service wants the list as JSON text inside the document, not as a nested object.
        doc["request"]["corpus"] = {{"context", json::dump_compact(Json{{"hotwords", std::move(words)}})}};
    }
    return doc;
}

// Counts a run of ASCII letters and digits as one token per four characters, and other characters
// except ASCII whitespace as one each. "GPT-4 模型" gives 1 for GPT, 1 for the hyphen, 1 for 4,
// nothing for the space and 2 for the last two characters: 5.
std::size_t hotword_tokens(std::span<const std::string> hotwords) {
    std::size_t tokens = 0;
    for (const auto& word : hotwords) {
        std::size_t latin_run = 0;
        auto end_run = [&] {
            // Rounds up: a run of 4 costs 1 and a run of 5 costs 2. An empty run adds 0, so
            // end_run may be called when no run is open.
            tokens += (latin_run + 3) / 4;
            latin_run = 0;
        };
        for (std::size_t i = 0; i < word.size();) {
            const auto byte = static_cast<unsigned char>(word[i]);
            if (byte < 0x80) {
                ++i;
                if (std::isalnum(byte)) {
                    ++latin_run;
                    continue;
                }
                end_run();
                if (!std::isspace(byte)) ++tokens;
                continue;
            }
            end_run();
            // Any other character (CJK, accented letters, a stray byte) counts whole.
            std::size_t length = 1;
            // The UTF-8 lead byte gives the character's length. If the word is cut off inside a
            // character, i passes the end and the loop stops.
            if (byte >= 0xF0) length = 4;
            else if (byte >= 0xE0) length = 3;
            else if (byte >= 0xC0) length = 2;
            i += length;
            ++tokens;
        }
        // Closes the run at the end of the word, so "ab" and "cd" cost 1 + 1 and are not joined.
        end_run();
    }
    return tokens;
}

// on_frame depends on the error return: when decoding fails, it keeps the previous result.
Result<AsrResult> decode_asr_result(const Json& value) {
    if (!value.is_object()) return wrong_type("result", "对象", value);
    AsrResult result;
    for (const auto& [name, member] : value.items()) {
        if (name == "text") {
            auto t = decode_text(member, "result.text");
            if (!t) return std::move(t).error();
            result.text = std::move(*t);
        } else if (name == "utterances") {
            if (!member.is_array()) return wrong_type("result.utterances", "数组", member);
            result.utterances.reserve(member.size());
            for (std::size_t i = 0; i < member.size(); ++i) {
                auto u = decode_utterance(member[i], fmt::format("result.utterances[{}]", i));
                if (!u) return std::move(u).error();
                result.utterances.push_back(std::move(*u));
            }
        }
    }
    return result;
}

// Text that is not valid JSON gets the same leading message as a value of the wrong type.
Result<AsrResult> decode_asr_result_text(std::string_view json_text) {
    auto doc = json::parse_strict(json_text);
    if (!doc) return std::move(doc).error().context("识别结果格式错误");
    return decode_asr_result(*doc);
}

std::string debug(const AsrResult& r) {
    std::string out = fmt::format("AsrResult {{ text: {}, utterances: [", text::debug_quote(r.text));
    for (std::size_t i = 0; i < r.utterances.size(); ++i) {
        const auto& u = r.utterances[i];
        out += fmt::format("{}Utterance {{ text: {}, definite: {}, start_time: {}, end_time: {} }}", i ? ", " : "",
                           text::debug_quote(u.text), u.definite, u.start_time, u.end_time);
    }
    return out + "] }";
}

std::ostream& operator<<(std::ostream& os, const AsrResult& result) { return os << debug(result); }

}  // namespace voxlet_core::asr
