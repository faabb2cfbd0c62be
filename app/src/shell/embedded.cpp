/*
 * Finds compiled-in files by exact path and derives their Content-Type from the path alone.
 */
#include "shell/embedded.hpp"

#include <algorithm>

namespace dictova::shell {

// Scans linearly; the first match wins. An empty file still yields a value, so only nullopt means
// absent.
std::optional<std::string_view> find_file(const std::vector<File>& files, std::string_view path) {
    const auto it = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.path == path; });
    if (it == files.end()) return std::nullopt;
    return it->bytes;
}

// Case-sensitive, after the last dot: "a.min.js" gives "js", but "A.PNG" falls through to
// octet-stream.
std::string_view mime_type(std::string_view path) {
    const auto dot = path.rfind('.');
    const auto ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    return "application/octet-stream";
}

}  // namespace dictova::shell
