/*
 * Renders an error and its causes as text, either joined with colons or as a multi-line report
 * that numbers the causes from 0 only when there are several.
 */
#include "voxlet_core/error.hpp"

namespace voxlet_core {

std::string Error::chain() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

std::string Error::report() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    " + causes_.front();
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) out += fmt::format("\n    {}: {}", i, causes_[i]);
    return out;
}

}  // namespace voxlet_core
