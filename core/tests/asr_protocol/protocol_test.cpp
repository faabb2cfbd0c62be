/*
 * Pins the binary frame format from both sides: the bytes that the builders produce for the
 * client, and the value or error that parse_server_frame returns for frames put together by hand.
 * Most cases are table rows, with the row name traced so that a failure can be found. Parser
 * results go through same_outcome, which loosens the comparison for two error cases whose text
 * comes from a library. The last tests fix the display, debug and converted forms of errors and
 * frames.
 */
#include "bytes.hpp"

#include "voxlet_core/asr/request.hpp"
#include "voxlet_core/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace voxlet_core::asr::protocol;
using namespace codec_test;
using nlohmann::json;

namespace {

using Response = ServerFrame::Response;
// The deepest JSON nesting the parser accepts. The rows below use kCap brackets for success and
// kCap + 1 for failure, so they follow the constant if it changes.
constexpr std::size_t kCap = voxlet_core::json::kMaxDepth;

// Gzip and Json carry the library's own wording; for them only the case is compared.
bool same_outcome(const FrameResult& actual, const FrameResult& expected) {
    // Testing only the expected side for Gzip or Json is enough, since the indexes are already
    // known to match. TooShort and UnknownMessageType fall through to full equality, so the number
    // in an unknown type is still compared.
    if (actual.has_error() && expected.has_error()) {
        const auto a = actual.error(), e = expected.error();
        if (a.value.index() == e.value.index() && (e.get_if<ProtocolError::Gzip>() || e.get_if<ProtocolError::Json>()))
            return true;
    }
    return actual == expected;
}

// Gzip and Json are left without an inner error here. That works because same_outcome compares
// just their case; with plain equality the rows using them would depend on the library's message.
const ProtocolError kTooShort = ProtocolError::TooShort{};
const ProtocolError kGzip = ProtocolError::Gzip{};
const ProtocolError kJson = ProtocolError::Json{};

}  // namespace

TEST(Builders, FramesCarryHeaderSequenceSizeAndGzipPayload) {
    const std::string request = voxlet_core::asr::build_config_json().dump();
    const struct {
        const char* name;
        Bytes frame;
        Bytes prefix;  // header, then the sequence number where there is one
        Bytes payload;
    } rows[] = {
        {"full client request",
         build_full_client_request(as_bytes(request)),
         {0x11, 0x11, 0x11, 0x00, 0, 0, 0, 1},
         str(request)},
        {"audio block", build_audio_packet(pcm_block(3200)), {0x11, 0x20, 0x11, 0x00}, pcm_block(3200)},
        {"short last block", build_audio_packet(pcm_block(1000)), {0x11, 0x20, 0x11, 0x00}, pcm_block(1000)},
        {"empty audio", build_audio_packet({}), {0x11, 0x20, 0x11, 0x00}, {}},
        {"last packet", build_last_packet(), {0x11, 0x22, 0x11, 0x00}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The size field starts right after the prefix. For the full client request that is offset
        // 8, with the payload from 12; audio frames have no sequence number, so the size is at 4
        // and the payload from 8.
        const std::size_t at = row.prefix.size();
        ASSERT_GE(row.frame.size(), at + 4);
        EXPECT_EQ(Bytes(row.frame.begin(), row.frame.begin() + at), row.prefix);
        const ByteView compressed = ByteView(row.frame).subspan(at + 4);
        // The size is big-endian and counts the compressed bytes, not the bytes of the original
        // payload.
        EXPECT_EQ(Bytes(row.frame.begin() + at, row.frame.begin() + at + 4), u32(compressed.size()));
        // Rows with an empty payload reach this too: empty input is still sent as a complete gzip
        // stream, not as zero bytes.
        EXPECT_EQ(compressed[0], 0x1f);
        auto payload = gzip_decompress(compressed);
        ASSERT_TRUE(payload) << payload.error().chain();
        EXPECT_EQ(*payload, row.payload);
    }
}

// The second header byte holds the message type in its high half and the flags in its low half, so
// 0x20 and 0x22 differ in flag bit 1, the mark for the last packet.
TEST(Builders, LastPacketIsAnEmptyAudioPacketFlaggedLast) {
    Bytes last = build_last_packet();
    Bytes empty = build_audio_packet({});
    ASSERT_EQ(last.size(), empty.size());
    EXPECT_EQ(last[1], 0x22);
    EXPECT_EQ(empty[1], 0x20);
    // Once the flag byte is made equal, comparing the whole frames proves that it was the sole
    // difference, size and payload included.
    last[1] = empty[1];
    EXPECT_EQ(last, empty);
}

// How to read the header bytes in these rows: the low half of byte 0 is the header length in
// 4-byte words, so 0x12 means 8 bytes. Byte 1 is type, then flags: 0x93 is type 9 with bit 0
// (sequence present) and bit 1 (last) set, while 0x9C sets neither. The low half of byte 2 is the
// compression, where 1 means gzip and the rows with 0 or 2 are read as plain bytes.
TEST(ParseServerFrame, EveryFrameShapeYieldsItsValueOrError) {
    const Bytes doc = str(R"({"result":{"text":"你好"}})");
    const json parsed = json::parse(doc);
    // The size field after the optional sequence must be present, but its value is not used to cut
    // the payload: rows with 3 or 0 in it still decode everything up to the end of the frame.
    const Bytes gz_doc = gzip_compress(doc);
    // One byte above the default output limit, the smallest size that must fail. The resulting
    // error is Gzip, so the JSON parser is not what rejects it.
    const Bytes bomb = gzip_compress(Bytes(kMaxDecompressedSize + 1, ' '));
    // The sequence is read before the type is looked at, so a short frame of type 3 with bit 0 set
    // gives TooShort, not UnknownMessageType. An ack needs that sequence if flagged but ignores
    // whatever follows. An error frame needs eight more bytes, code then size, so seven give
    // TooShort. Invalid UTF-8 fails a response as Json, but in an error message it is replaced:
    // 0xff and 0xfe give one U+FFFD each, and the cut-off pair 0xe4 0xbd gives one together.
    const struct {
        const char* name;
        Bytes frame;
        FrameResult expected;
    } rows[] = {
        {"empty", {}, kTooShort},
        {"three bytes", {0x11, 0x90, 0x11}, kTooShort},
        {"header longer than the frame", {0x12, 0xB0, 0x11, 0x00, 0xAA, 0xAA, 0xAA}, kTooShort},
        {"response, sequence and last", cat({{0x11, 0x93, 0x11, 0x00}, u32(7), u32(gz_doc.size()), gz_doc}),
         Response{7u, parsed, true}},
        {"response, last without sequence", cat({{0x11, 0x92, 0x11, 0x00}, u32(gz_doc.size()), gz_doc}),
         Response{std::nullopt, parsed, true}},
        {"response, sequence comes before the size",
         cat({{0x11, 0x91, 0x11, 0x00}, u32(0xFFFFFFFE), u32(gz_doc.size()), gz_doc}),
         Response{0xFFFFFFFEu, parsed, false}},
        {"response, unknown flag bits ignored", cat({{0x11, 0x9C, 0x11, 0x00}, u32(gz_doc.size()), gz_doc}),
         Response{std::nullopt, parsed, false}},
        {"response, size field disagrees", cat({{0x11, 0x90, 0x11, 0x00}, u32(3), gz_doc}),
         Response{std::nullopt, parsed, false}},
        {"response, uncompressed", cat({{0x11, 0x90, 0x10, 0x00}, u32(doc.size()), doc}),
         Response{std::nullopt, parsed, false}},
        {"response, compression 2 taken as is", cat({{0x11, 0x90, 0x12, 0x00}, u32(doc.size()), doc}),
         Response{std::nullopt, parsed, false}},
        {"response, any JSON value", cat({{0x11, 0x90, 0x00, 0x00}, u32(2), str("42")}),
         Response{std::nullopt, json(42), false}},
        {"response, duplicate members: last wins", cat({{0x11, 0x90, 0x00, 0x00}, u32(0), str(R"({"a":1,"a":2})")}),
         Response{std::nullopt, json{{"a", 2}}, false}},
        {"response, 8-byte header skipped",
         cat({{0x12, 0x93, 0x11, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}, u32(1), u32(gz_doc.size()), gz_doc}),
         Response{1u, parsed, true}},
        {"response, no size field", {0x11, 0x90, 0x11, 0x00, 0, 0, 0}, kTooShort},
        {"response, sequence but no size field", cat({{0x11, 0x91, 0x11, 0x00}, u32(1)}), kTooShort},
        {"response, gzip flagged but plain", cat({{0x11, 0x90, 0x11, 0x00}, u32(doc.size()), doc}), kGzip},
        {"response, truncated gzip", cat({{0x11, 0x90, 0x11, 0x00}, u32(0), Bytes(gz_doc.begin(), gz_doc.end() - 5)}),
         kGzip},
        {"response, gzip bomb", cat({{0x11, 0x90, 0x11, 0x00}, u32(bomb.size()), bomb}), kGzip},
        {"response, not JSON", cat({{0x11, 0x90, 0x11, 0x00}, u32(0), gz("not json")}), kJson},
        {"response, trailing garbage", cat({{0x11, 0x90, 0x10, 0x00}, u32(0), str("{} {}")}), kJson},
        {"response, invalid UTF-8 in JSON", cat({{0x11, 0x90, 0x10, 0x00}, u32(0), str("\"\xff\"")}), kJson},
        {"response, empty plain payload", cat({{0x11, 0x90, 0x10, 0x00}, u32(0)}), kJson},
        {"response, gzip of nothing", cat({{0x11, 0x90, 0x11, 0x00}, u32(0), gz("")}), kJson},
        {"response, nested to the cap",
         cat({{0x11, 0x90, 0x10, 0x00}, u32(0), str(std::string(kCap, '[') + std::string(kCap, ']'))}),
         Response{std::nullopt, json::parse(std::string(kCap, '[') + std::string(kCap, ']')), false}},
        {"response, nested one beyond the cap",
         cat({{0x11, 0x90, 0x11, 0x00}, u32(0), gz(std::string(kCap + 1, '[') + std::string(kCap + 1, ']'))}), kJson},
        {"response, nested a million deep",
         cat({{0x11, 0x90, 0x11, 0x00}, u32(0), gz(std::string(1000000, '[') + std::string(1000000, ']'))}), kJson},
        {"ack", {0x11, 0xB0, 0x11, 0x00}, ServerFrame::Ack{}},
        {"ack with anything after it", {0x11, 0xB2, 0x00, 0x00, 1, 2}, ServerFrame::Ack{}},
        {"ack with sequence", cat({{0x11, 0xB1, 0x11, 0x00}, u32(3)}), ServerFrame::Ack{}},
        {"error, plain message", cat({{0x11, 0xF0, 0x10, 0x00}, u32(45000081), u32(7), str("timeout")}),
         ServerFrame::Error{45000081, "timeout"}},
        {"error, gzip message", cat({{0x11, 0xF0, 0x11, 0x00}, u32(55000031), u32(0), gz(R"({"error":"忙"})")}),
         ServerFrame::Error{55000031, R"({"error":"忙"})"}},
        {"error, empty message", cat({{0x11, 0xF0, 0x10, 0x00}, u32(1), u32(0)}), ServerFrame::Error{1, ""}},
        {"error, with sequence", cat({{0x11, 0xF1, 0x10, 0x00}, u32(9), u32(45000001), u32(1), str("x")}),
         ServerFrame::Error{45000001, "x"}},
        {"error, invalid UTF-8 replaced",
         cat({{0x11, 0xF0, 0x10, 0x00},
              u32(2),
              u32(0),
              str("a\xff\xfe"
                  "b\xe4\xbd")}),
         ServerFrame::Error{2, "a\uFFFD\uFFFDb\uFFFD"}},
        {"error, seven bytes after the header", {0x11, 0xF0, 0x10, 0x00, 0, 0, 0, 1, 0, 0, 0}, kTooShort},
        {"error, sequence then seven bytes", cat({{0x11, 0xF1, 0x10, 0x00}, u32(1), {0, 0, 0, 1, 0, 0, 0}}), kTooShort},
        {"error, gzip flagged but plain", cat({{0x11, 0xF0, 0x11, 0x00}, u32(2), u32(1), str("x")}), kGzip},
        {"type 3", {0x11, 0x30, 0x11, 0x00}, ProtocolError::UnknownMessageType{3}},
        {"client request type", cat({{0x11, 0x11, 0x11, 0x00}, u32(1), u32(0)}), ProtocolError::UnknownMessageType{1}},
        {"sequence flag, short: response", {0x11, 0x91, 0x11, 0x00, 0, 0, 1}, kTooShort},
        {"sequence flag, short: ack", {0x11, 0xB1, 0x11, 0x00, 0}, kTooShort},
        {"sequence flag, short: error", {0x11, 0xF1, 0x11, 0x00}, kTooShort},
        {"sequence flag, short: unknown type", {0x11, 0x31, 0x11, 0x00, 0, 0}, kTooShort},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const FrameResult actual = parse_server_frame(row.frame);
        // A plain EXPECT_EQ would compare library wording as well, so the check is a boolean and
        // both values are printed by hand to keep failures readable.
        EXPECT_TRUE(same_outcome(actual, row.expected)) << "actual:   " << actual << "\nexpected: " << row.expected;
    }
}

TEST(ProtocolError, DisplayTextsAndConversionToError) {
    using voxlet_core::Error;
    // Stand for the inner errors of the two wrapping cases. Their message must show up in the
    // display text, in the debug text and as the cause after conversion.
    const Error inflate_error("unexpected end of file");
    const Error reader_error("syntax error at 1");
    const struct {
        ProtocolError error;
        std::string display;
        std::string debug;
        // The message equals the display text. Gzip and Json add the inner message as a cause,
        // while the other two cases have none.
        Error converted;
    } rows[] = {
        {ProtocolError::TooShort{}, "帧太短", "TooShort", Error("帧太短")},
        {ProtocolError::Gzip{inflate_error}, "gzip 解压失败: unexpected end of file",
         R"(Gzip("unexpected end of file"))",
         Error("gzip 解压失败: unexpected end of file", {"unexpected end of file"})},
        {ProtocolError::Json{reader_error}, "JSON 解析失败: syntax error at 1", R"(Json("syntax error at 1"))",
         Error("JSON 解析失败: syntax error at 1", {"syntax error at 1"})},
        {ProtocolError::UnknownMessageType{3}, "未知消息类型: 0b0011", "UnknownMessageType(3)",
         Error("未知消息类型: 0b0011")},
        {ProtocolError::UnknownMessageType{0}, "未知消息类型: 0b0000", "UnknownMessageType(0)",
         Error("未知消息类型: 0b0000")},
        {ProtocolError::UnknownMessageType{14}, "未知消息类型: 0b1110", "UnknownMessageType(14)",
         Error("未知消息类型: 0b1110")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.display);
        EXPECT_EQ(row.error.display(), row.display);
        // The type number is shown as four binary digits with leading zeros, so 3 becomes 0b0011,
        // whereas the debug form prints it in decimal.
        EXPECT_EQ(fmt::format("{}", row.error), row.display);
        EXPECT_EQ(fmt::format("{:?}", row.error), row.debug);
        // The copy-initialisation is part of the test: it compiles only while the conversion to
        // Error stays implicit.
        const Error converted = row.error;
        EXPECT_EQ(converted, row.converted);
    }
}

TEST(ServerFrame, DebugTexts) {
    // The payload prints as compact JSON with Chinese text left readable, and the optional
    // sequence prints as Some(1) or None.
    EXPECT_EQ(debug(Response{1u, json{{"result", {{"text", "好"}}}}, true}),
              R"(Response { sequence: Some(1), payload: {"result":{"text":"好"}}, is_last: true })");
    EXPECT_EQ(debug(Response{std::nullopt, json(nullptr), false}),
              "Response { sequence: None, payload: null, is_last: false }");
    EXPECT_EQ(debug(ServerFrame::Ack{}), "Ack");
    // The message holds a real newline and real quotes. The raw string expects them escaped, as a
    // backslash followed by n or a quote, while the Chinese characters stay as they are.
    EXPECT_EQ(debug(ServerFrame::Error{45000081, "等\n\"待\""}), R"(Error { code: 45000081, message: "等\n\"待\"" })");
}
