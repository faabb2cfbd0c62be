#include "update/checks.hpp"

#include "update/release_manifest.hpp"
#include "voxlet_core/text.hpp"

#include <boost/url/parse.hpp>
#include <elf.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace dictova::update {
namespace {

using voxlet_core::Error;

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
constexpr std::string_view kArchitecture = "aarch64";
#else
// No package is known to fit an architecture we do not publish for.
constexpr std::uint16_t kMachine = EM_NONE;
constexpr std::string_view kArchitecture = "unknown";
#endif

template <class Text>
bool equals_ignoring_case(const Text& text, std::string_view b) {
    const std::string_view a(text.data(), text.size());
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Shown in errors: a signed comment may be long, so only its start.
std::string shown(std::string_view text) {
    constexpr std::size_t limit = 120;
    return voxlet_core::text::debug_quote(voxlet_core::text::utf8_lossy(text.substr(0, limit)));
}

}  // namespace

voxlet_core::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view manifest_version,
                                               std::string_view platform) {
    constexpr std::string_view prefix = "dictova ";
    const std::string suffix = fmt::format(" {} program", platform);
    const bool shaped = trusted_comment.starts_with(prefix) && trusted_comment.size() > prefix.size() + suffix.size();
    const auto signed_version =
        shaped ? trusted_comment.substr(prefix.size(), trusted_comment.size() - prefix.size() - suffix.size())
               : std::string_view();
    if (!shaped || !parse_semver(signed_version) || !trusted_comment.ends_with(suffix))
        return Error::format("签名的可信注释不是 \"dictova <版本号> {} program\" 的形式:{}", platform,
                             shown(trusted_comment));
    if (signed_version != manifest_version)
        return Error::format("签名所属的版本 {} 与更新清单的版本 {} 不符", shown(signed_version),
                             shown(manifest_version));
    return voxlet_core::ok();
}

voxlet_core::Result<void> check_transport(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    // Boost.URL 1.81 reads "http://127.0.0.1.example.com/" as host 127.0.0.1 with the rest as a
    // path that does not start with "/": such a URL is refused rather than judged by that host.
    if (!parsed || (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')))
        return Error::format("无效的更新地址:{}", shown(url));
    const auto& u = *parsed;
    if (equals_ignoring_case(u.scheme(), "https")) return voxlet_core::ok();
    if (!equals_ignoring_case(u.scheme(), "http")) return Error::format("更新地址只支持 https:{}", shown(url));
    bool loopback = false;
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4: loopback = u.host_ipv4_address().is_loopback(); break;
        case boost::urls::host_type::ipv6: loopback = u.host_ipv6_address().is_loopback(); break;
        case boost::urls::host_type::name: loopback = equals_ignoring_case(u.encoded_host(), "localhost"); break;
        default: break;
    }
    // Plain http can be read and rewritten on the way; only this machine's own traffic is spared.
    if (!loopback) return Error::format("拒绝不加密的更新地址(只允许 https):{}", shown(url));
    return voxlet_core::ok();
}

voxlet_core::Result<void> check_executable(std::string_view bytes) {
    Elf64_Ehdr header{};
    if (bytes.size() < sizeof header || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return Error("下载的文件不是 ELF 可执行程序");
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64) return Error("下载的程序不是 64 位程序");
    // The fields below are read in this machine's byte order: a program for it uses the same.
    const unsigned char native = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (header.e_ident[EI_DATA] != native) return Error("下载的程序字节序与本机不符");
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
        return Error::format("下载的 ELF 文件不是可执行程序(e_type = {})", header.e_type);
    if (kMachine == EM_NONE || header.e_machine != kMachine)
        return Error::format("下载的程序不是本机架构({})的程序(e_machine = {})", kArchitecture, header.e_machine);
    return voxlet_core::ok();
}

}  // namespace dictova::update
