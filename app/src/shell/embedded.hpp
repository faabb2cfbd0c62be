#pragma once
// Files compiled into the program (generated at build time from app/pages and app/icons).

#include <optional>
#include <string_view>
#include <vector>

namespace dictova::shell {

struct File {
    std::string_view path;  // relative to its folder, with "/" separators
    std::string_view bytes;
};

const std::vector<File>& page_files();
const std::vector<File>& icon_files();

std::optional<std::string_view> find_file(const std::vector<File>& files, std::string_view path);

// The Content-Type a page file is served with.
std::string_view mime_type(std::string_view path);

}  // namespace dictova::shell
