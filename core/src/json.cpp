#include "voxlet_core/json.hpp"

#include "voxlet_core/text.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace voxlet_core::json {
namespace {

// The reader's message quotes the token it stopped at, which may be most of a huge document:
// only the token's first characters are kept.
std::string bounded_reader_message(std::string message) {
    constexpr std::string_view kLastRead = "; last read: '";
    const auto at = message.find(kLastRead);
    if (at == std::string::npos) return message;
    const std::string_view rest = std::string_view(message).substr(at + kLastRead.size());
    const std::string_view shown = text::scalar_prefix(rest, text::kExcerptLength);
    if (shown.size() == rest.size()) return message;
    return fmt::format("{}{}…'", std::string_view(message).substr(0, at + kLastRead.size()), text::utf8_lossy(shown));
}

// Builds the document through nlohmann's own DOM builder (which never recurses) but stops at
// nesting deeper than kMaxDepth and, when asked, at a member name repeated within one object.
// Errors are kept as text instead of thrown.
class BoundedBuilder {
public:
    BoundedBuilder(Json& out, bool reject_duplicates) : dom_(out, false), reject_duplicates_(reject_duplicates) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool key(Json::string_t& v) {
        if (reject_duplicates_ && !names_.back().insert(v).second) {
            error_ = fmt::format("duplicate member name {}", text::excerpt(v));
            return false;
        }
        return dom_.key(v);
    }
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (reject_duplicates_) names_.emplace_back();
        return dom_.start_object(n);
    }
    bool end_object() {
        --depth_;
        if (reject_duplicates_) names_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error_ = bounded_reader_message(e.what());
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        if (++depth_ <= kMaxDepth) return true;
        error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    bool reject_duplicates_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> names_;  // per open object, when rejecting duplicates
    std::string error_;
};

Result<Json> parse(std::string_view text, bool reject_duplicates) {
    Json doc;
    BoundedBuilder builder(doc, reject_duplicates);
    try {
        if (Json::sax_parse(text.data(), text.data() + text.size(), &builder)) return doc;
    } catch (const Json::exception& e) {
        return Error(bounded_reader_message(e.what()));
    }
    return Error(builder.error().empty() ? std::string("malformed JSON") : builder.error());
}

}  // namespace

Result<Json> parse_bounded(std::string_view text) { return parse(text, false); }

Result<Json> parse_strict(std::string_view text) { return parse(text, true); }

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace voxlet_core::json
