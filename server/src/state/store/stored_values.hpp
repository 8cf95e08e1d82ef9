#pragma once

#include "model/reader_state.hpp"
#include "state/store/reader_state_codec.hpp"
#include "state/store/store.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace veloxa::state {

// A named text of the store's kv table: its key, the type it holds, and how that type is written and read
// (a text that does not read gives nothing).
template <typename T>
struct StoredValue {
    std::string_view key;
    std::string (*write)(const T&);
    std::optional<T> (*read)(std::string_view);
};

// Any JSON value, written compact; a text that is not JSON does not read.
std::string write_settings(const nlohmann::json& settings);
std::optional<nlohmann::json> read_settings(std::string_view text);

// Every value the store keeps under a name. The names are those the store has always used: a store written
// by an earlier version reads the same. The store's version and the repairs' markers ("migr:" and the
// repair's name) are the store steps' own (`store_steps`).
namespace stored {
inline constexpr StoredValue<model::CarriedMetaMap> carried_meta{"codex_meta", write_carried_meta, read_carried_meta};
inline constexpr StoredValue<model::ProjectRoots> project_roots{"proj_roots", write_proj_roots, read_proj_roots};
inline constexpr StoredValue<model::OpenCodeState> opencode_totals{"oc_state", write_oc_state, read_oc_state};
inline constexpr StoredValue<nlohmann::json> settings{"prefs", write_settings, read_settings};
} // namespace stored

// What the store holds under a value's key: nothing, a value, or a text that does not read as one.
template <typename T>
struct ReadValue {
    std::optional<T> value;
    bool unreadable = false;
};

template <typename T>
ReadValue<T> read_value(Store& store, const StoredValue<T>& stored)
{
    std::optional<std::string> text = kv_get(store, stored.key);
    if (!text)
        return {};
    if (std::optional<T> value = stored.read(*text))
        return {std::move(value), false};
    return {std::nullopt, true};
}

// Stores `value` under its key, replacing what was there.
template <typename T>
model::Result<> write_value(StoreSession& session, const StoredValue<T>& stored, const T& value)
{
    return kv_set(session, stored.key, stored.write(value));
}

template <typename T>
model::Result<> write_value(Store& store, const StoredValue<T>& stored, const T& value)
{
    return kv_set(store, stored.key, stored.write(value));
}

} // namespace veloxa::state
