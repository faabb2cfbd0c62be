/*
 * Text helpers for the session template, plus its log ids. scalars() cuts a transcript into UTF-8
 * characters so that join() can rebuild a prefix without splitting one.
 */
#include "asr_session.hpp"

#include <cctype>
#include <random>

namespace dictova::peer::asr_detail {

std::vector<std::string> scalars(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray byte counts as 1,
        // which keeps the loop moving, and substr() shortens a sequence cut off at the end.
        const std::size_t len = lead < 0x80           ? 1
                                : (lead >> 5) == 0x6  ? 2
                                : (lead >> 4) == 0xe  ? 3
                                : (lead >> 3) == 0x1e ? 4
                                                      : 1;
        out.push_back(text.substr(i, len));
        i += len;
    }
    return out;
}

bool in_word(const std::string& scalar) {
    return scalar.size() == 1 && (std::isalnum(static_cast<unsigned char>(scalar[0])) || scalar[0] == '\'');
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) out += parts[i];
    return out;
}

// Shaped like the service's log ids: a time stamp and 20 upper-case hex digits.
std::string fresh_logid() {
    // Static, so the seed is drawn once and later ids continue the same sequence.
    static std::mt19937_64 rng{std::random_device{}()};
    const auto t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    return fmt::format("{}{:016X}{:04X}", stamp, rng(), rng() & 0xffff);
}

}  // namespace dictova::peer::asr_detail
