// The Kimi programs name neither the model nor the work directory on their usage lines: the model is the
// configuration's, and the work directory is known from the program's own lists. Those files are small and
// change seldom, so each is read once and kept until it changes; a usage line costs one status call of the
// file it needs.
#include "parsers/kimi_roots.hpp"

#include "model/error.hpp"
#include "model/file_io.hpp"
#include "parsers/parse_helpers.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <toml++/toml.h>

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace veloxa::parsers {

namespace {

using nlohmann::json;

// Larger lists than this are not read: they are not what the programs write.
constexpr std::uintmax_t max_list_bytes = 64 * 1024 * 1024;

using model::FileSignature;

// A regular file's signature; none (`exists` false) for anything else, which is never read.
FileSignature signature_of(const std::string& path)
{
    FileSignature signature = model::file_signature(path);
    return signature.regular ? signature : FileSignature{};
}

std::optional<std::string> read_text(const std::string& path, const FileSignature& signature)
{
    if (!signature.exists || static_cast<std::uintmax_t>(signature.size) > max_list_bytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

using TextMap = std::unordered_map<std::string, std::string>;

// The models of a `config.toml`: the default model's name, and each `[models.<name>]` table's `model`.
struct Models {
    std::optional<std::string> default_model;
    TextMap provider_ids;
};

Models models_of(std::string_view text)
{
    // Text that is not TOML throws, and counts as no file.
    Models models;
    const toml::table config = toml::parse(text);
    if (std::optional<std::string> name = config["default_model"].value<std::string>())
        models.default_model = std::move(name);
    if (const toml::table* tables = config["models"].as_table()) {
        for (const auto& [name, entry] : *tables) {
            const toml::table* table = entry.as_table();
            if (table == nullptr)
                continue;
            if (std::optional<std::string> id = (*table)["model"].value<std::string>())
                models.provider_ids.emplace(std::string(name.str()), std::move(*id));
        }
    }
    return models;
}

// `kimi.json`: each listed work directory under the name of its session folder, the MD5 of its path.
TextMap work_dirs_of(std::string_view text)
{
    TextMap dirs;
    const json config = json::parse(text, nullptr, false);
    const json* listed = member(config, "work_dirs");
    if (listed == nullptr || !listed->is_array())
        return dirs;
    for (const json& entry : *listed)
        if (const std::string* path = string_member(entry, "path"))
            dirs.emplace(md5_hex(*path), *path);
    return dirs;
}

// `session_index.jsonl`: one session a line; a later line of a session wins.
TextMap sessions_of(std::string_view text)
{
    TextMap sessions;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos)
            end = text.size();
        const json line = json::parse(text.substr(from, end - from), nullptr, false);
        from = end + 1;
        const std::string* id = nullptr;
        for (std::string_view key : {"sessionId", "session_id", "id"})
            if ((id = string_member(line, key)) != nullptr)
                break;
        const std::string* dir = nullptr;
        for (std::string_view key : {"workDir", "work_dir", "workDirectory", "cwd"})
            if ((dir = string_member(line, key)) != nullptr)
                break;
        if (id != nullptr && dir != nullptr && !dir->empty())
            sessions.insert_or_assign(*id, *dir);
    }
    return sessions;
}

// One file's contents as `Read` made them of its text, read again when the file changes.
template <typename Facts>
class KeptFile {
public:
    using Read = Facts (*)(std::string_view text);

    explicit KeptFile(Read read) : read_(read) {}

    const Facts& current(const std::string& path)
    {
        const FileSignature now = signature_of(path);
        if (!facts_ || now != signature_) {
            signature_ = now;
            facts_.reset();
            if (std::optional<std::string> text = read_text(path, now)) {
                // An unreadable file counts as absent.
                if (model::Result<Facts> parsed = model::result_of([&] { return read_(*text); }))
                    facts_ = std::move(*parsed);
            }
            if (!facts_)
                facts_.emplace();
        }
        return *facts_;
    }

private:
    Read read_;
    FileSignature signature_;
    std::optional<Facts> facts_;
};

struct Root {
    KeptFile<Models> config{models_of};
    KeptFile<TextMap> work_dirs{work_dirs_of};
    KeptFile<TextMap> sessions{sessions_of};
};

std::mutex roots_mutex;

// The kept files of `root`; the caller holds `roots_mutex`.
Root& root_of(const std::string& root)
{
    static std::map<std::string, std::unique_ptr<Root>> roots;
    std::unique_ptr<Root>& found = roots[root];
    if (!found)
        found = std::make_unique<Root>();
    return *found;
}

std::optional<std::string> find(const TextMap& map, std::string_view key)
{
    auto found = map.find(std::string(key));
    return found != map.end() ? std::optional(found->second) : std::nullopt;
}

} // namespace

std::optional<std::string> kimi_default_model(const std::string& root)
{
    std::lock_guard lock(roots_mutex);
    const Models& models = root_of(root).config.current(root + "/config.toml");
    if (!models.default_model)
        return std::nullopt;
    if (std::optional<std::string> id = find(models.provider_ids, *models.default_model))
        return id;
    return models.default_model;
}

std::optional<std::string> kimi_model_of_alias(const std::string& root, std::string_view alias)
{
    std::lock_guard lock(roots_mutex);
    return find(root_of(root).config.current(root + "/config.toml").provider_ids, alias);
}

std::optional<std::string> kimi_work_dir_of_group(const std::string& root, std::string_view group)
{
    // A remote work directory's folder is its kind, "_" and the MD5.
    const std::size_t underscore = group.rfind('_');
    const std::string_view md5 = underscore == std::string_view::npos ? group : group.substr(underscore + 1);
    std::lock_guard lock(roots_mutex);
    return find(root_of(root).work_dirs.current(root + "/kimi.json"), md5);
}

std::optional<std::string> kimi_code_work_dir_of_session(const std::string& root, std::string_view session_id)
{
    std::lock_guard lock(roots_mutex);
    return find(root_of(root).sessions.current(root + "/session_index.jsonl"), session_id);
}

std::string md5_hex(std::string_view text)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) != 1)
        return {};
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int k = 0; k < size; ++k) {
        out += hex[digest[k] >> 4];
        out += hex[digest[k] & 0x0f];
    }
    return out;
}

} // namespace veloxa::parsers
