#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veloxa::parsers {

// What the Kimi programs keep beside their sessions, under the root that holds `sessions/`: the models of
// `config.toml`, the work directories that Kimi CLI lists in `kimi.json`, and the work directories that Kimi
// Code lists per session in `session_index.jsonl`. Each file is read again when it changes (another size,
// time or file), and shared by every thread that parses Kimi lines. What cannot be read counts as absent.

// Kimi CLI: the provider's id of the configured default model (`default_model`, through its `[models.<name>]`
// table's `model` when there is one); none without a default model.
std::optional<std::string> kimi_default_model(const std::string& root);

// Kimi Code: the provider's id of the model alias `alias` (`[models."<alias>"].model`); none when the
// configuration names none for it.
std::optional<std::string> kimi_model_of_alias(const std::string& root, std::string_view alias);

// Kimi CLI: the work directory whose session folder is `group` (the MD5 hex of its path, or `<kind>_<md5>`
// for a remote one), as `kimi.json` lists it; none when it lists none.
std::optional<std::string> kimi_work_dir_of_group(const std::string& root, std::string_view group);

// Kimi Code: the work directory of session `session_id` as `session_index.jsonl` gives it; none when it is
// not listed.
std::optional<std::string> kimi_code_work_dir_of_session(const std::string& root, std::string_view session_id);

// The lower-case MD5 hex of `text`.
std::string md5_hex(std::string_view text);

} // namespace veloxa::parsers
