#pragma once
// The settings page's hotwords and replacement rules: read, measured against the recognition
// service's limit, and saved.

#include "commands/table.hpp"
#include "config/config.hpp"
#include "vocab/vocab.hpp"
#include "voxlet_core/error.hpp"

#include <string>
#include <vector>

namespace dictova::commands {

struct Vocabulary {
    std::vector<std::string> hotwords;
    std::vector<vocab::Replacement> replacements;
};

Vocabulary get_vocabulary(const config::Settings& settings);
// Refuses a list beyond the service's hotword limit and a rule with an empty side; saves nothing then.
voxlet_core::Result<Vocabulary> set_vocabulary(const config::Settings& settings, const Vocabulary& wanted);

// The page's arguments: `hotwords` an array of texts, `replacements` an array of
// {heard, written, matchCase?}; anything else is an error naming the argument.
voxlet_core::Result<Vocabulary> vocabulary_from_args(const nlohmann::json& args);
voxlet_core::Result<std::vector<std::string>> hotwords_from_args(const nlohmann::json& args);

// {"hotwords", "replacements", "tokens_used", "token_limit"}
Json to_json(const Vocabulary& v);
// How much of the limit a list (before saving) takes: {"tokens_used", "token_limit"}.
Json hotword_usage(const std::vector<std::string>& hotwords);

}  // namespace dictova::commands
