/*
 * Dispatches one command line to the code that carries it out and turns the outcome into an exit
 * status. `run` looks at the first argument, handles help, version, `transcribe` and `doctor`
 * itself, and passes the remaining arguments of `history` and `command` to their own functions.
 * Status 0 means done, 1 that the work failed or `doctor` found a problem, and 2 a usage error.
 * Results go to `out`, while problems and progress go to `err`, so output can be piped.
 */
#include "cli/cli.hpp"

#include "cli/history.hpp"
#include "cli/page_command.hpp"
#include "config/config.hpp"
#include "session/recording.hpp"

#include <iostream>
#include <ostream>

namespace dictova::cli {

namespace {

constexpr std::string_view kAbout =
    "dictova-cli:Dictova 语音听写的命令行工具,不需要桌面。把 WAV 文件当作麦克风走一遍听写流程(识别,再润色),\n"
    "检查本机听写所需的一切,或执行设置页和统计页的命令。桌面程序是 dictova(dictova --help)。\n"
    "设置与历史在 ${XDG_CONFIG_HOME:-~/.config}/com.corvane.dictova/,密钥在桌面的 Secret Service(密钥环)里。\n\n";

constexpr std::string_view kUsage =
    "用法:\n"
    "  dictova-cli transcribe 文件.wav [--raw] [--partials]\n"
    "                                            识别 WAV 文件并输出文字(--raw:不润色;\n"
    "                                            --partials:识别中的文字随到随写到标准错误,带距第一块音频的时间)\n"
    "  dictova-cli doctor                        检查本机听写所需的配置与设备\n"
    "  dictova-cli command 命令名 < 参数.json    执行一条设置页命令(参数为 JSON,从标准输入读入)\n"
    "  dictova-cli history search 词语…          搜索听写记录(--from/--to 日期 YYYY-MM-DD)\n"
    "  dictova-cli history export --format csv|jsonl|md   把听写记录导出到标准输出\n"
    "  dictova-cli --version                     显示版本\n";

}  // namespace

int run(const Machine& machine, std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    // Calling with nothing is a usage error on `err`; asking for help prints the same text to
    // `out` and succeeds.
    if (args.empty()) {
        err << kUsage;
        return 2;
    }
    const auto command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        out << kAbout << kUsage;
        return 0;
    }
    if (command == "--version") {
        out << "dictova-cli " << DICTOVA_VERSION << "\n";
        return 0;
    }
    if (command == "transcribe") {
        std::optional<std::string_view> file;
        session::TranscribeOptions options;
        for (auto arg : args.subspan(1)) {
            if (arg == "--raw") {
                options.raw = true;
            } else if (arg == "--partials") {
                // Holds `err` by reference, so it must not be called after `run` returns. A time
                // of 1234 ms prints as 1.23; the flush shows each partial text at once.
                options.on_text = [&err](std::chrono::milliseconds since, const std::string& text) {
                    err << fmt::format("[识别中 {:.2f} 秒] {}\n", static_cast<double>(since.count()) / 1000.0, text)
                        << std::flush;
                };
            } else if (arg.starts_with("--") || file) {
                // Reached by an unknown `--` option or a second file name. Options may stand
                // before or after the file.
                err << "dictova-cli: 多余的参数 " << arg << "\n" << kUsage;
                return 2;
            } else {
                file = arg;
            }
        }
        if (!file) {
            err << "dictova-cli: 缺少 WAV 文件\n" << kUsage;
            return 2;
        }
        auto text = session::transcribe(machine.settings, std::filesystem::path(*file), options);
        if (!text) {
            err << fmt::format("dictova-cli: {:#}\n", text.error());
            return 1;
        }
        out << *text << "\n";
        return 0;
    }
    if (command == "doctor") {
        // `args` still includes the word `doctor`, so a size of 1 means no arguments.
        if (args.size() != 1) {
            err << "dictova-cli: doctor 不接受参数\n" << kUsage;
            return 2;
        }
        const auto report = doctor(machine);
        out << report.text;
        return report.all_ok ? 0 : 1;
    }
    if (command == "history") return run_history(args.subspan(1), out, err);
    // Input comes straight from `std::cin`, unlike the two output streams, which the caller
    // supplies.
    if (command == "command") return run_page_command(machine.commands, args.subspan(1), std::cin, out, err);
    err << "dictova-cli: 未知命令 " << command << "\n" << kUsage;
    return 2;
}

}  // namespace dictova::cli
