#include "voxlet_core/json.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace voxlet_core::json {
namespace {

struct DuplicateKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> seen;
    auto cb = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: seen.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case Json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                if (!seen.empty() && !seen.back().insert(key).second)
                    throw DuplicateKey("duplicate member name \"" + key + "\"");
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), cb);
    } catch (const DuplicateKey& e) {
        return Error(e.what());
    } catch (const Json::exception& e) {
        return Error(e.what());
    }
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace voxlet_core::json
