#pragma once
// Parses history.jsonl as it is read, in small pieces, so that loading never holds the whole file:
// the statistics page loads it every time it gains focus, and large one-off buffers cost a page
// fault per page each time.

#include "stats/stats.hpp"

#include <simdjson.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dictova::stats {

// One record from `line`, which must be followed by SIMDJSON_PADDING readable bytes (it lies
// inside a padded buffer).
voxlet_core::Result<Record> parse_padded(simdjson::dom::parser& parser, std::string_view line);

class HistoryReader {
public:
    // `expected_bytes`: the file's size, to reserve room for the records at once.
    explicit HistoryReader(std::size_t expected_bytes = 0);
    using Sink = std::function<void(Record&&)>;
    // Each good record goes to `sink` instead of records(); line numbers count on from `lines_before`.
    HistoryReader(Sink sink, std::size_t lines_before);

    // The next bytes of the file. False once the text has proved not to be UTF-8.
    bool feed(std::string_view bytes);
    // The end of the file: a last line without "\n" counts too.
    bool finish();

    std::vector<Record>& records() { return records_; }
    // One log line per bad line, in file order.
    const std::vector<std::string>& bad_lines() const { return bad_lines_; }
    // Lines taken so far (blank and bad ones included), counting from `lines_before`.
    std::size_t line_number() const { return line_number_; }

private:
    bool take_lines(std::size_t end);
    void parse_line(std::string_view line);

    std::vector<char> buf_;  // pending bytes, always followed by SIMDJSON_PADDING spare bytes
    std::size_t used_ = 0;
    std::size_t line_number_ = 0;
    simdjson::dom::parser parser_;
    std::vector<Record> records_;
    Sink sink_;
    std::vector<std::string> bad_lines_;
};

}  // namespace dictova::stats
