#include "stats/history_reader.hpp"
#include "stats/stats.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>

namespace dictova::stats {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

enum Field : unsigned { Ts, DurationMs, Chars, Text, Unknown };

Field field_of(std::string_view key) {
    if (key == "ts") return Ts;
    if (key == "duration_ms") return DurationMs;
    if (key == "chars") return Chars;
    if (key == "text") return Text;
    return Unknown;
}

constexpr const char* kFieldNames[] = {"ts", "duration_ms", "chars", "text"};

// `line` must be followed by SIMDJSON_PADDING readable bytes (it lies inside a padded buffer).
Result<Record> parse_padded(simdjson::dom::parser& parser, std::string_view line) {
    simdjson::dom::element doc;
    if (auto err = parser.parse(line.data(), line.size(), false).get(doc))
        return Error(fmt::format("JSON 无效:{}", simdjson::error_message(err)));
    simdjson::dom::object obj;
    if (doc.get_object().get(obj)) return Error("不是 JSON 对象");

    Record r;
    unsigned seen = 0;
    for (auto member : obj) {
        const Field f = field_of(member.key);
        if (f == Unknown) continue;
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
            case Unknown: break;
        }
        if (wrong) return Error(fmt::format("字段 {} 类型错误", kFieldNames[f]));
    }
    for (unsigned f = Ts; f < Unknown; ++f)
        if (!(seen & (1u << f))) return Error(fmt::format("缺少字段 {}", kFieldNames[f]));
    return r;
}

}  // namespace

Result<Record> parse_record(std::string_view line) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(line);
    return parse_padded(parser, std::string_view(padded.data(), padded.size()));
}

Result<std::string> serialize_record(const Record& r) {
    nlohmann::ordered_json doc;
    doc["ts"] = r.ts;
    doc["duration_ms"] = r.duration_ms;
    doc["chars"] = r.chars;
    doc["text"] = r.text;
    try {
        return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
}

HistoryReader::HistoryReader(std::size_t expected_bytes) {
    // No line is shorter than {"ts":0,"duration_ms":0,"chars":0,"text":""}; untouched room costs nothing.
    records_.reserve(expected_bytes / 46 + 1);
}

bool HistoryReader::feed(std::string_view bytes) {
    if (buf_.size() < used_ + bytes.size() + simdjson::SIMDJSON_PADDING)
        buf_.resize(used_ + bytes.size() + simdjson::SIMDJSON_PADDING);
    std::copy(bytes.begin(), bytes.end(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
    const std::size_t scanned = used_;
    used_ += bytes.size();
    // Complete lines only; UTF-8 never splits at a "\n", so each batch is checked on its own.
    for (std::size_t i = used_; i > scanned; --i)
        if (buf_[i - 1] == '\n') return take_lines(i);
    return true;
}

bool HistoryReader::finish() { return take_lines(used_); }

bool HistoryReader::take_lines(std::size_t end) {
    std::string_view all(buf_.data(), end);
    if (!simdjson::validate_utf8(all)) return false;
    while (!all.empty()) {
        auto nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        parse_line(line);
    }
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(end), buf_.begin() + static_cast<std::ptrdiff_t>(used_),
              buf_.begin());
    used_ -= end;
    return true;
}

void HistoryReader::parse_line(std::string_view line) {
    ++line_number_;
    if (voxlet_core::text::is_blank(line)) return;
    auto r = parse_padded(parser_, line);
    if (!r) {
        bad_lines_.push_back(fmt::format("[stats] history 第 {} 行解析失败,跳过该行:{:#}", line_number_, r.error()));
        return;
    }
    records_.push_back(std::move(*r));
}

std::vector<Record> parse_history(std::string_view text) {
    HistoryReader reader(text.size());
    if (!reader.feed(text) || !reader.finish()) return {};
    for (const auto& line : reader.bad_lines()) voxlet_core::log::err("{}", line);
    return std::move(reader.records());
}

Summary summarize(const std::vector<Record>& records) {
    Summary s;
    for (const auto& r : records) {
        ++s.total_count;
        s.total_duration_ms += r.duration_ms;
        s.total_chars += r.chars;
    }
    return s;
}

}  // namespace dictova::stats
