/*
 * Runs one command from the settings page's table by name, with a JSON object from `in` as its
 * arguments and the JSON result on `out`. A wrong call or unusable input gives status 2, a command
 * that fails gives 1.
 */
#include "cli/page_command.hpp"

#include "commands/table.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>

namespace dictova::cli {

namespace {

std::string names(const std::vector<commands::Command>& table) {
    std::string out;
    for (const auto& c : table) out += (out.empty() ? "" : ", ") + c.name;
    return out;
}

}  // namespace

int run_page_command(const std::vector<commands::Command>& table, std::span<const std::string_view> args,
                     std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.size() != 1) {
        err << "用法:dictova-cli command 命令名 < 参数.json(可用命令:" << names(table) << ")\n";
        return 2;
    }
    // The name is checked before any input is read, so a mistyped one fails at once instead of
    // waiting for the end of input.
    const auto found = std::ranges::find(table, args[0], &commands::Command::name);
    if (found == table.end()) {
        err << fmt::format("dictova-cli: 没有名为 {} 的命令(可用命令:{})\n", args[0], names(table));
        return 2;
    }

    // No input at all means no arguments, as a page calling without any.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    nlohmann::json arguments = nlohmann::json::object();
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        // With exceptions turned off, bad JSON yields a discarded value. Valid JSON such as `[1]`
        // is refused too, as it is not an object.
        arguments = nlohmann::json::parse(text, nullptr, false);
        if (arguments.is_discarded() || !arguments.is_object()) {
            err << "dictova-cli: 标准输入不是一个 JSON 对象\n";
            return 2;
        }
    }

    auto result = found->run(arguments);
    if (!result) {
        err << fmt::format("{}\n", result.error());
        return 1;
    }
    // Writes one compact line; invalid UTF-8 is replaced, where the default handler would throw.
    out << result->dump(-1, ' ', false, commands::Json::error_handler_t::replace) << "\n";
    return 0;
}

}  // namespace dictova::cli
