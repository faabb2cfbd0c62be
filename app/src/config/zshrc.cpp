/*
 * Picks three API keys out of the text of ~/.zshrc without running a shell. `import_from_zshrc`
 * finds and reads the file, and `parse_zshrc` goes through it line by line. Variables and escapes
 * in a value are therefore taken literally.
 */
#include "config/config.hpp"

#include "voxlet_core/files.hpp"
#include "voxlet_core/text.hpp"

#include <array>

namespace dictova::config {

namespace text = voxlet_core::text;
using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// Exports of other names are skipped, so nothing else from the file reaches the result.
constexpr std::array<std::string_view, 3> kImported = {"DOUBAO_APP_KEY", "DOUBAO_ACCESS_KEY", "ARK_API_KEY"};

}  // namespace

std::map<std::string, std::string> parse_zshrc(std::string_view text) {
    std::map<std::string, std::string> found;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a newline. Then the rest is consumed whole; `nl + 1` would wrap
        // to 0 and the loop would never end.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        // Shell syntax is not interpreted: only "export NAME=value" lines, literally.
        line = text::trim_start(line);
        if (!line.starts_with("export ")) continue;
        line.remove_prefix(7);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = text::trim(line.substr(0, eq));
        bool wanted = false;
        for (auto n : kImported) wanted = wanted || n == name;
        if (!wanted) continue;

        auto raw = text::trim(line.substr(eq + 1));
        std::string_view value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            auto rest = raw.substr(1);
            // Ends at the matching quote, so "a#b" in quotes keeps its #. Without a closing quote
            // the rest of the line is taken.
            value = rest.substr(0, rest.find(raw.front()));
        } else {
            // Unquoted, a trailing comment is cut: abc # note gives abc.
            value = text::trim(raw.substr(0, raw.find('#')));
        }
        // A later export of the same name replaces the earlier one, as it would in the shell.
        found[std::string(name)] = std::string(value);
    }
    return found;
}

Result<std::map<std::string, std::string>> import_from_zshrc() {
    auto home = env_var("HOME");
    if (!home) return Error("HOME 环境变量未设置,无法定位 ~/.zshrc");
    const auto path = std::filesystem::path(*home) / ".zshrc";
    auto bytes = voxlet_core::fs::read_file(path);
    if (!bytes) return std::move(bytes).error().context(fmt::format("读取 {} 失败", path.string()));
    if (!text::is_valid_utf8(*bytes))
        return Error(fmt::format("读取 {} 失败", path.string()), {"文件不是有效的 UTF-8 文本"});
    return parse_zshrc(*bytes);
}

}  // namespace dictova::config
