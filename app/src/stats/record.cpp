/*
 * Turns history lines into Records and back, and adds up totals over them. parse_record() copies
 * one line into a padded buffer and passes it to parse_padded(), which takes the parser from its
 * caller, so one parser can serve many lines. Field numbers double as bit positions in the masks
 * of keys seen, which is how missing and repeated keys are found. Failures come back as Error
 * values.
 */
#include "stats/history_reader.hpp"
#include "stats/stats.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <limits>

namespace dictova::stats {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// Required is both the number of mandatory fields and the first optional one: Ts to Text are 0 to
// 3, LatencyMs is 4, Polished 5. A new mandatory field goes before Required and needs its name at
// the same position in kFieldNames.
enum Field : unsigned { Ts, DurationMs, Chars, Text, Required, LatencyMs = Required, Polished, Unknown };

Field field_of(std::string_view key) {
    if (key == "ts") return Ts;
    if (key == "duration_ms") return DurationMs;
    if (key == "chars") return Chars;
    if (key == "text") return Text;
    if (key == "latency_ms") return LatencyMs;
    if (key == "polished") return Polished;
    return Unknown;
}

constexpr const char* kFieldNames[] = {"ts", "duration_ms", "chars", "text"};

// History lines may hold any 64-bit value: a total past the range stays at its maximum rather
// than wrapping round to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Comparing with the room left keeps the test itself from overflowing: with a = kMax - 5, b =
    // 5 gives exactly kMax and b = 6 stays there.
    return b > kMax - a ? kMax : a + b;
}

}  // namespace

// `line` must have at least SIMDJSON_PADDING readable bytes after it, because the `false` below
// tells simdjson not to make a padded copy of its own. The strings it yields live in the parser
// only until its next parse, so the text is copied into the Record.
Result<Record> parse_padded(simdjson::dom::parser& parser, std::string_view line) {
    simdjson::dom::element doc;
    if (auto err = parser.parse(line.data(), line.size(), false).get(doc))
        return Error(fmt::format("JSON 无效:{}", simdjson::error_message(err)));
    simdjson::dom::object obj;
    if (doc.get_object().get(obj)) return Error("不是 JSON 对象");

    Record r;
    unsigned seen = 0;
    unsigned twice = 0;
    for (auto member : obj) {
        const Field f = field_of(member.key);
        if (f == Unknown) continue;
        if (f >= Required) {
            // What older versions never wrote cannot make a line bad: a doubtful value is left out.
            if (seen & (1u << f)) twice |= 1u << f;
            // A second latency_ms finds bit 4 already set and marks it in `twice` as well; the
            // value is then reset after the loop, whichever of the two was well typed.
            seen |= 1u << f;
            if (f == LatencyMs) {
                std::uint64_t ms = 0;
                if (member.value.get_uint64().get(ms) == simdjson::SUCCESS) r.latency_ms = ms;
            } else {
                bool polished = false;
                if (member.value.get_bool().get(polished) == simdjson::SUCCESS) r.polished = polished;
            }
            continue;
        }
        // simdjson hands out repeated keys one by one, so without this check the last value would
        // silently win.
        if (seen & (1u << f)) return Error(fmt::format("字段 {} 重复", kFieldNames[f]));
        seen |= 1u << f;
        // Only non-negative integers that fit in 64 bits pass; 2.0 and -1 do not.
        bool wrong = false;
        switch (f) {
            case Ts: wrong = member.value.get_uint64().get(r.ts) != simdjson::SUCCESS; break;
            case DurationMs: wrong = member.value.get_uint64().get(r.duration_ms) != simdjson::SUCCESS; break;
            case Chars: wrong = member.value.get_uint64().get(r.chars) != simdjson::SUCCESS; break;
            case Text: {
                std::string_view text;
                wrong = member.value.get_string().get(text) != simdjson::SUCCESS;
                r.text.assign(text);
                break;
            }
            default: break;
        }
        if (wrong) return Error(fmt::format("字段 {} 类型错误", kFieldNames[f]));
    }
    for (unsigned f = Ts; f < Required; ++f)
        if (!(seen & (1u << f))) return Error(fmt::format("缺少字段 {}", kFieldNames[f]));
    if (twice & (1u << LatencyMs)) r.latency_ms.reset();
    if (twice & (1u << Polished)) r.polished.reset();
    return r;
}

Result<Record> parse_record(std::string_view line) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(line);
    // The Record owns its text, so the parser and the padded copy may end with this call.
    return parse_padded(parser, std::string_view(padded.data(), padded.size()));
}

Result<std::string> serialize_record(const Record& r) {
    nlohmann::ordered_json doc;
    doc["ts"] = r.ts;
    doc["duration_ms"] = r.duration_ms;
    doc["chars"] = r.chars;
    doc["text"] = r.text;
    if (r.latency_ms) doc["latency_ms"] = *r.latency_ms;
    if (r.polished) doc["polished"] = *r.polished;
    try {
        // Indent -1 keeps the JSON on one line, and newlines inside the text are escaped, so one
        // record stays one line. Strict handling throws on text that is not valid UTF-8, which
        // becomes an Error below.
        return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
}

Summary summarize(const std::vector<Record>& records) {
    Summary s;
    for (const auto& r : records) {
        ++s.total_count;
        s.total_duration_ms = saturating_add(s.total_duration_ms, r.duration_ms);
        s.total_chars = saturating_add(s.total_chars, r.chars);
    }
    return s;
}

}  // namespace dictova::stats
