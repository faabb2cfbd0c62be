/*
 * Loads a WAV file whole and accepts only integer or float PCM, answering anything else with an
 * error that names the reason. read_wav_file() gathers the bytes and parse_wav() walks the chunks;
 * parse_fmt() reads the format fields, and sample_format() maps them to a supported layout. The
 * fields are then checked against each other, so a returned Wav has a nonzero rate and channel
 * count and holds at least one frame, with no partial one.
 */
#include "audio/wav.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace dictova::audio {

using voxlet_core::Error;
using voxlet_core::Result;

namespace {

constexpr std::uint16_t kPcm = 0x0001;
constexpr std::uint16_t kFloat = 0x0003;
constexpr std::uint16_t kExtensible = 0xFFFE;

// Every KSDATAFORMAT_SUBTYPE_* GUID ends like this; the first two bytes carry the format code.
constexpr std::uint8_t kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Does no bounds check: the caller must know that `at + 1` lies inside `b`. The bytes 80 3E read
// as 0x3E80, which is 16000.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The array type admits only four-character literals, and their terminator is not compared. The
// caller makes sure that four bytes are there.
bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

// A chunk id as readable text: printable ASCII as is, anything else as \xNN.
std::string printable_tag(std::span<const std::uint8_t> b, std::size_t at) {
    std::string out;
    for (std::size_t i = at; i < at + 4; ++i) {
        const auto c = b[i];
        if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
        else out += fmt::format("\\x{:02X}", c);
    }
    return out;
}

std::string_view codec_name(std::uint16_t code) {
    switch (code) {
        case 0x0002: return "MS ADPCM";
        case 0x0006: return "A-law";
        case 0x0007: return "μ-law";
        case 0x0011: return "IMA ADPCM";
        case 0x0031: return "GSM 6.10";
        case 0x0050: return "MPEG";
        case 0x0055: return "MP3";
        case 0x00FF: return "AAC";
        case 0xF1AC: return "FLAC";
        default: return "未知编码";
    }
}

struct Fmt {
    std::uint16_t code = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits = 0;
};

Result<Fmt> parse_fmt(std::span<const std::uint8_t> c) {
    if (c.size() < 16) return Error::format("WAV 的 fmt 块只有 {} 字节,至少应有 16 字节", c.size());
    // The byte rate at offset 8 is skipped; nothing here depends on it.
    Fmt f{le16(c, 0), le16(c, 2), le32(c, 4), le16(c, 12), le16(c, 14)};
    if (f.code == kExtensible) {
        // The 40 bytes are the 16 basic ones, a 2-byte extension size and the 22-byte extension,
        // which holds the valid bits, the channel mask and the subformat GUID.
        if (c.size() < 40 || le16(c, 16) < 22) return Error("WAV 的扩展格式(WAVE_FORMAT_EXTENSIBLE)fmt 块不完整");
        const std::uint16_t valid_bits = le16(c, 18);
        // Fewer valid bits than the container has are fine: 24 in 32 passes, and `bits` stays 32
        // because that is the width to step by.
        if (valid_bits > f.bits) return Error::format("WAV 的有效位数 {} 大于样本容器位数 {}", valid_bits, f.bits);
        // The GUID starts at offset 24. Its first two bytes are the format code, so the comparison
        // with the fixed tail starts at 26.
        if (std::memcmp(c.data() + 26, kSubformatTail, sizeof kSubformatTail) != 0)
            return Error("不支持的 WAV 扩展子格式(子格式 GUID 不是标准的 PCM/浮点类型)");
        // Samples sit left-aligned in their container, so reading the container is exact.
        f.code = le16(c, 24);
    }
    return f;
}

Result<WavSampleFormat> sample_format(const Fmt& f) {
    if (f.code == kPcm) {
        switch (f.bits) {
            case 8: return WavSampleFormat::U8;
            case 16: return WavSampleFormat::I16;
            case 24: return WavSampleFormat::I24;
            case 32: return WavSampleFormat::I32;
            default: return Error::format("不支持 {} 位整数 PCM 的 WAV(只支持 8/16/24/32 位)", f.bits);
        }
    }
    if (f.code == kFloat) {
        switch (f.bits) {
            case 32: return WavSampleFormat::F32;
            case 64: return WavSampleFormat::F64;
            default: return Error::format("不支持 {} 位浮点 PCM 的 WAV(只支持 32/64 位)", f.bits);
        }
    }
    return Error::format("不支持的 WAV 编码:{}(格式码 0x{:04X}),只支持整数或浮点 PCM", codec_name(f.code), f.code);
}

std::size_t sample_bytes(WavSampleFormat f) {
    switch (f) {
        case WavSampleFormat::U8: return 1;
        case WavSampleFormat::I16: return 2;
        case WavSampleFormat::I24: return 3;
        case WavSampleFormat::I32:
        case WavSampleFormat::F32: return 4;
        case WavSampleFormat::F64: return 8;
    }
    // Not reached for the listed formats; a nonzero size keeps frame_bytes() usable as a divisor.
    return 1;
}

}  // namespace

std::string_view format_name(WavSampleFormat f) {
    switch (f) {
        case WavSampleFormat::U8: return "8 位整数";
        case WavSampleFormat::I16: return "16 位整数";
        case WavSampleFormat::I24: return "24 位整数";
        case WavSampleFormat::I32: return "32 位整数";
        case WavSampleFormat::F32: return "32 位浮点";
        case WavSampleFormat::F64: return "64 位浮点";
    }
    return "?";
}

// Zero channels count as one, so the result is never 0 and parse_wav() can divide by it. 16-bit
// stereo gives 2 × 2 = 4.
std::size_t Wav::frame_bytes() const { return sample_bytes(format) * (channels == 0 ? 1 : channels); }

Result<Wav> parse_wav(std::span<const std::uint8_t> b) {
    // The RIFF tag, the size and the form type take 12 bytes, so the reads below stay in range.
    if (b.size() < 12) return Error::format("不是 WAV 文件:只有 {} 字节", b.size());
    if (tag_is(b, 0, "RIFX")) return Error("不支持大端字节序的 WAV(RIFX)");
    if (tag_is(b, 0, "RF64") || tag_is(b, 0, "BW64")) return Error("不支持 RF64/BW64 格式的 WAV");
    if (!tag_is(b, 0, "RIFF")) return Error("不是 WAV 文件:缺少 RIFF 头");
    if (!tag_is(b, 8, "WAVE")) return Error::format("不是 WAV 文件:RIFF 类型是 {}", printable_tag(b, 8));

    // The RIFF size says nothing the chunks do not; trailing bytes beyond it are ignored.
    const std::size_t limit = std::min<std::uint64_t>(b.size(), std::uint64_t{8} + le32(b, 4));
    std::optional<Fmt> fmt;
    std::optional<std::span<const std::uint8_t>> data;
    std::size_t pos = 12;
    // The first test keeps the unsigned subtraction from wrapping: a RIFF size of 0 gives a limit
    // of 8, below the starting 12, and the file then fails for want of a fmt chunk. Fewer than 8
    // bytes left cannot hold a chunk header and are ignored.
    while (pos <= limit && limit - pos >= 8) {
        const std::size_t size = le32(b, pos + 4);
        const std::size_t body = pos + 8;
        const bool is_fmt = tag_is(b, pos, "fmt ");
        const bool is_data = tag_is(b, pos, "data");
        // The loop condition guarantees `body <= limit`, so this subtraction cannot wrap, and no
        // sum with the declared size is needed.
        if (size > limit - body) {
            if (is_data)
                return Error::format("WAV 文件不完整:data 块声明 {} 字节,文件里只有 {} 字节", size, limit - body);
            return Error::format("WAV 文件不完整:{} 块声明 {} 字节,文件里只有 {} 字节", printable_tag(b, pos), size,
                                 limit - body);
        }
        const auto chunk = b.subspan(body, size);
        if (is_fmt) {
            if (fmt) return Error("WAV 文件有两个 fmt 块");
            auto f = parse_fmt(chunk);
            if (!f) return std::move(f).error();
            fmt = *f;
        } else if (is_data) {
            if (data) return Error("WAV 文件有两个 data 块");
            // The order matters even though the samples are not decoded here; chunks of other
            // kinds may stand anywhere and are skipped.
            if (!fmt) return Error("WAV 文件的 data 块出现在 fmt 块之前");
            data = chunk;
        }
        // Chunks are word-aligned; a missing pad byte at the very end is tolerated.
        pos = body + size;
        // A 5-byte chunk whose body starts at 20 ends at 25, and the next header is at 26.
        if (size % 2 == 1 && pos < limit) ++pos;
    }
    if (!fmt) return Error("WAV 文件缺少 fmt 块");
    if (!data) return Error("WAV 文件缺少 data 块");

    // Looked at only after the walk, so a truncated file is reported as such before its encoding
    // is judged.
    auto format = sample_format(*fmt);
    if (!format) return std::move(format).error();
    if (fmt->channels == 0) return Error("WAV 声道数为 0");
    if (fmt->rate == 0) return Error("WAV 采样率为 0");

    Wav wav;
    wav.sample_rate = fmt->rate;
    wav.channels = fmt->channels;
    wav.format = *format;
    // A wrong alignment means the fields disagree about where frames begin: 16-bit stereo must
    // declare 4.
    if (fmt->block_align != wav.frame_bytes())
        return Error::format("WAV 块对齐 {} 字节与 {} 声道 × {} 位不符", fmt->block_align, fmt->channels, fmt->bits);
    if (data->empty()) return Error("WAV 文件里没有音频数据");
    // With 4-byte frames, 10 bytes would leave half a frame over.
    if (data->size() % wav.frame_bytes() != 0)
        return Error::format("WAV 数据长度 {} 字节不是整帧(每帧 {} 字节)", data->size(), wav.frame_bytes());
    // Copied, because `data` only views the caller's buffer.
    wav.data.assign(data->begin(), data->end());
    return wav;
}

Result<Wav> read_wav_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("打开 {} 失败", path.string()), {std::strerror(errno)});
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Only 0 marks the end of the file; a read shorter than the buffer is normal and the loop
        // goes on.
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            // Kept before close(), which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return Error(fmt::format("读取 {} 失败", path.string()), {std::strerror(e)});
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return parse_wav(bytes).context(fmt::format("解析 {} 失败", path.string()));
}

}  // namespace dictova::audio
