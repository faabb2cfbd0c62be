/*
 * Turns pieces of a history file, cut anywhere, into records. feed gathers bytes in buf_ and hands
 * everything up to the last "\n" to take_lines, which checks and parses it and moves the rest to
 * the front; finish does the same for what remains.
 */
#include "stats/history_reader.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <algorithm>

namespace dictova::stats {

HistoryReader::HistoryReader(std::size_t expected_bytes) {
    // No line is shorter than {"ts":0,"duration_ms":0,"chars":0,"text":""}; untouched room costs nothing.
    records_.reserve(expected_bytes / 46 + 1);
}

HistoryReader::HistoryReader(Sink sink, std::size_t lines_before)
    : line_number_(lines_before), sink_(std::move(sink)) {}

bool HistoryReader::feed(std::string_view bytes) {
    if (buf_.size() < used_ + bytes.size() + simdjson::SIMDJSON_PADDING)
        buf_.resize(used_ + bytes.size() + simdjson::SIMDJSON_PADDING);
    std::copy(bytes.begin(), bytes.end(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
    // Bytes from earlier calls hold no "\n", or they would have been taken then. With 10 pending
    // and 20 new bytes, a last "\n" at index 24 takes 25 and leaves 5.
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
    // Checked before parsing, so no record of a faulty batch reaches the sink.
    if (!simdjson::validate_utf8(all)) return false;
    while (!all.empty()) {
        auto nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        parse_line(line);
    }
    // Must follow the parsing, as the lines are views into buf_.
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(end), buf_.begin() + static_cast<std::ptrdiff_t>(used_),
              buf_.begin());
    used_ -= end;
    return true;
}

void HistoryReader::parse_line(std::string_view line) {
    // Counted before the blank test, so that reported numbers match the file.
    ++line_number_;
    if (voxlet_core::text::is_blank(line)) return;
    auto r = parse_padded(parser_, line);
    if (!r) {
        bad_lines_.push_back(fmt::format("[stats] history 第 {} 行解析失败,跳过该行:{:#}", line_number_, r.error()));
        return;
    }
    if (sink_) sink_(std::move(*r));
    else records_.push_back(std::move(*r));
}

std::vector<Record> parse_history(std::string_view text) {
    HistoryReader reader(text.size());
    // Invalid UTF-8 anywhere gives an empty result, even if earlier lines were parsed.
    if (!reader.feed(text) || !reader.finish()) return {};
    for (const auto& line : reader.bad_lines()) voxlet_core::log::err("{}", line);
    return std::move(reader.records());
}

}  // namespace dictova::stats
