#include "stats/stats.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <nlohmann/json.hpp>

namespace dictova::stats {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// Reads one line straight into a Record, without building a document: the statistics page
// parses the whole history each time it gains focus.
class RecordReader {
public:
    using Json = nlohmann::json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Record record;
    std::string error;

    bool complete() {
        static constexpr const char* names[] = {"ts", "duration_ms", "chars", "text"};
        for (int i = 0; i < 4; ++i)
            if (!(seen_ & (1u << i))) return fail(fmt::format("缺少字段 {}", names[i]));
        return true;
    }

    bool null() { return other_value(); }
    bool boolean(bool) { return other_value(); }
    bool number_integer(number_integer_t v) { return v >= 0 ? unsigned_value(static_cast<std::uint64_t>(v)) : other_value(); }
    bool number_unsigned(number_unsigned_t v) { return unsigned_value(v); }
    bool number_float(number_float_t, const string_t&) { return other_value(); }
    bool string(string_t& v) {
        if (depth_ == 1 && field_ == Field::Text) {
            record.text = std::move(v);
            return true;
        }
        return other_value();
    }
    bool binary(binary_t&) { return other_value(); }
    bool start_object(std::size_t) {
        if (depth_ == 1 && field_ != Field::Unknown) return wrong_type();
        ++depth_;
        return true;
    }
    bool key(string_t& k) {
        if (depth_ != 1) return true;
        field_ = k == "ts" ? Field::Ts
                 : k == "duration_ms" ? Field::DurationMs
                 : k == "chars" ? Field::Chars
                 : k == "text" ? Field::Text
                                : Field::Unknown;
        if (field_ == Field::Unknown) return true;
        unsigned bit = 1u << static_cast<unsigned>(field_);
        if (seen_ & bit) return fail(fmt::format("字段 {} 重复", k));
        seen_ |= bit;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) return fail("不是 JSON 对象");
        if (depth_ == 1 && field_ != Field::Unknown) return wrong_type();
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    enum class Field : unsigned { Ts, DurationMs, Chars, Text, Unknown };

    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }
    bool wrong_type() { return fail(fmt::format("字段 {} 类型错误", field_name())); }
    const char* field_name() const {
        switch (field_) {
            case Field::Ts: return "ts";
            case Field::DurationMs: return "duration_ms";
            case Field::Chars: return "chars";
            case Field::Text: return "text";
            default: return "?";
        }
    }
    bool other_value() {
        if (depth_ == 0) return fail("不是 JSON 对象");
        if (depth_ == 1 && field_ != Field::Unknown) return wrong_type();
        return true;
    }
    bool unsigned_value(std::uint64_t v) {
        if (depth_ != 1) return other_value();
        switch (field_) {
            case Field::Ts: record.ts = v; return true;
            case Field::DurationMs: record.duration_ms = v; return true;
            case Field::Chars: record.chars = v; return true;
            default: return other_value();
        }
    }

    int depth_ = 0;
    Field field_ = Field::Unknown;
    unsigned seen_ = 0;
};

}  // namespace

Result<Record> parse_record(std::string_view line) {
    RecordReader reader;
    bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader);
    if (!ok || !reader.complete()) return Error(reader.error.empty() ? "无效的 JSON" : reader.error);
    return std::move(reader.record);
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

std::vector<Record> parse_history(std::string_view all) {
    std::vector<Record> out;
    std::size_t number = 0;
    while (!all.empty()) {
        auto nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        if (voxlet_core::text::is_blank(line)) continue;
        auto r = parse_record(line);
        if (!r) {
            voxlet_core::log::err("[stats] history 第 {} 行解析失败,跳过该行:{:#}", number, r.error());
            continue;
        }
        out.push_back(std::move(*r));
    }
    return out;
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
