#pragma once
// Tidying a transcript with a language model: one request to a Responses endpoint (directly or
// through the hosted relay), the answer found in its document and freed of a leading reasoning
// block.

#include "voxlet_core/error.hpp"
#include "voxlet_core/http.hpp"
#include "voxlet_core/masked.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxlet_core::polish {

struct PolishConfig {
    std::string api_key;  // bearer credential: the Ark key, or the hosted service's token
    std::string model;
    std::string endpoint;                      // absolute https URL
    std::chrono::milliseconds timeout{8'000};  // bound for one whole call, applied by the caller
    // `api_key` is the hosted service's account token: a bearer token is never shown, not even in part.
    bool key_is_token = false;
    // The user's names and terms, to be kept as written; none leaves the instruction as it is.
    std::vector<std::string> terms{};

    bool operator==(const PolishConfig&) const = default;
};

// `PolishConfig { api_key: "sk-1…", model: "…", endpoint: "…", timeout: 8s }`, the key masked
// (text::secret_preview), or "<redacted>" whole when it is an account token.
std::string debug(const PolishConfig& config);
std::ostream& operator<<(std::ostream& os, const PolishConfig& config);

// The system message: what the model is told to do with the transcript.
extern const std::string_view kInstruction;

// The system message: kInstruction, followed by a rule that keeps `terms` as written when there are any.
std::string instruction(std::span<const std::string> terms = {});

// The request body: compact JSON, members sorted, the instruction then the raw text.
std::string build_request_body(std::string_view model, std::string_view raw_text,
                               std::span<const std::string> terms = {});

// One call: a fresh client, no proxy, "Authorization: Bearer <api_key>" (never printed). Fails
// with the client's error, "Ark HTTP {status} {reason}: {body}", "响应体不是有效的 JSON" (nesting
// deeper than json::kMaxDepth included) or "Ark 返回中没有 output_text: {excerpt}", the excerpt
// being the body's first characters, quoted (text::excerpt). No time limit of its own beyond a
// safety margin over `timeout`. `connection`, opened ahead for `endpoint`, saves the call its
// connecting (see http::send).
boost::asio::awaitable<Result<std::string>> polish(PolishConfig config, std::string raw_text,
                                                   http::Preconnect connection = {});

// The text of the first output_text part of the first message item, exactly as sent.
std::optional<std::string> extract_output_text(const nlohmann::json& response);

// Removes one leading <thinking>, <think> or <reasoning> block and the white space after it.
std::string strip_reasoning_tags(std::string_view text);

}  // namespace voxlet_core::polish

// "{}" and "{:?}" both give the masked debug text.
template <>
struct fmt::formatter<voxlet_core::polish::PolishConfig>
    : voxlet_core::MaskedFormatter<voxlet_core::polish::PolishConfig> {};
