// The engine of every discovery tier: a bounded breadth-first walk of one directory tree that samples the
// first 64 KiB of recent JSON-line files, counts the lines from which token counts can be taken, and groups
// the files that had any by a name derived from the root or from the file's place under it. It only reads:
// files are opened non-blocking and used only when they are regular, and no directory is listed twice.
#include "discover/candidate_scan.hpp"

#include "model/agent_id.hpp"
#include "model/custom_sources.hpp"
#include "model/file_io.hpp"
#include "discover/known_roots.hpp"
#include "discover/orderings.hpp"
#include "model/split.hpp"
#include "model/time_format.hpp"
#include "model/unicode_text.hpp"
#include "model/unique_fd.hpp"
#include "model/utf8.hpp"
#include "parsers/custom_parser.hpp"
#include "parsers/json_line_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>

namespace veloxa::discover {

namespace {

constexpr std::array<std::string_view, 5> usage_extensions = {"json", "jsonl", "ndjson", "log", "txt"};

// Folder names that say nothing about whose data lies below them.
constexpr std::array<std::string_view, 21> GENERIC_COMPONENT_NAMES = {
    "db",      "log",     "tmp",      "logs",     "data",    "temp",    "user",
    "cache",   "state",   "users",    "usage",    "caches",  "sqlite",  "traces",
    "session", "storage", "history",  "metrics",  "records", "sessions", "telemetry",
};

// Hidden folders that hold many tools' data, so their name is not a tool's.
constexpr std::array<std::string_view, 3> shared_hidden_roots = {".local", ".cache", ".config"};

constexpr std::size_t group_name_max_chars = 24;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::string join_path(std::string_view directory, std::string_view name)
{
    std::string path(directory);
    if (!path.ends_with('/'))
        path += '/';
    path += name;
    return path;
}

// The extension of a file name, lower-cased: the text after its last ".", none when that "." is the first
// character or the name is not UTF-8.
std::string lower_extension(std::string_view name)
{
    if (!model::is_valid_utf8(name))
        return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return model::unicode_lower(name.substr(dot + 1));
}

std::int64_t mtime_ms_of(const struct stat& st)
{
    std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return ms < 0 ? 0 : ms;
}

// Whether a walk passes over a directory entry of this name, file or folder.
bool is_passed_over(std::string_view name)
{
    if (is_walk_skip_name(name))
        return true;
    std::string lower = model::unicode_lower(name);
    return is_privacy_name(lower) || lower == "microsoft" || lower == "google";
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Reads at most `candidate_sample_bytes` from the start of `path` in one read. Nothing when the open or
// the read fails or the path does not lead to a regular file.
std::optional<std::string> read_sample(const std::string& path)
{
    std::error_code ignored;
    std::optional<model::RegularFile> file = model::open_regular_file(path, ignored);
    if (!file)
        return std::nullopt;
    std::string buffer(candidate_sample_bytes, '\0');
    ssize_t got;
    do {
        got = ::read(file->fd.get(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
}

bool is_json_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

struct GroupMap {
    std::vector<CandidateGroup> groups; // in the order first seen
    std::unordered_map<std::string, std::size_t> index;

    void add(std::string name, const SampledLines& sampled, std::uint64_t size, const std::string& example)
    {
        auto [it, inserted] = index.try_emplace(name, groups.size());
        if (inserted) {
            CandidateGroup group;
            group.name = std::move(name);
            groups.push_back(std::move(group));
        }
        CandidateGroup& group = groups[it->second];
        group.files += 1;
        group.lines += sampled.lines;
        group.bytes += size;
        if (group.sample.is_null())
            group.sample = sampled.sample;
        if (group.example.empty())
            group.example = example;
    }
};

} // namespace

SampledLines count_usage_lines(std::string_view bytes, const std::string& path, std::int64_t mtime_ms)
{
    model::CustomSource probe;
    probe.id = "probe";
    probe.name = "probe";
    probe.enabled = true;
    probe.path = path;
    probe.format = "jsonl-usage";

    SampledLines result;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        std::string_view piece = bytes.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        std::optional<nlohmann::json> value = parsers::parse_json_line(piece);
        if (!value)
            continue;
        auto record = parsers::parse_custom_line(model::probe_agent, *value, path, mtime_ms, probe);
        if (!record)
            continue;
        if (result.lines == 0)
            result.sample = {{"cached", record->cached}, {"input", record->input}, {"output", record->output}};
        result.lines += 1;
    }
    return result;
}

std::string candidate_group_name(std::string_view root, std::string_view path)
{
    std::string_view trimmed_root = root;
    while (trimmed_root.size() > 1 && trimmed_root.ends_with('/'))
        trimmed_root.remove_suffix(1);
    std::size_t slash = trimmed_root.rfind('/');
    std::string rn = model::utf8_lossy(slash == std::string_view::npos ? trimmed_root : trimmed_root.substr(slash + 1));

    // 1. A tool's own hidden folder names every group under it.
    if (rn.starts_with('.') && !contains(shared_hidden_roots, rn)) {
        std::size_t first = rn.find_first_not_of('.');
        if (first == std::string::npos)
            return rn;
        std::size_t pos = first;
        std::string_view rest(rn);
        model::next_code_point(rest, pos);
        return model::unicode_upper(rest.substr(first, pos - first)) + std::string(rest.substr(pos));
    }

    // 2. Otherwise the first folder below the root, past one generic folder name.
    std::string_view rel = path;
    if (rel.starts_with(root))
        rel.remove_prefix(root.size());
    std::vector<std::string_view> pieces = model::split_at(rel, '/');
    std::erase(pieces, std::string_view());
    std::string c = pieces.empty() ? std::string() : model::utf8_lossy(pieces[0]);
    if (pieces.size() > 1 && contains(GENERIC_COMPONENT_NAMES, model::unicode_lower(c)))
        c = model::utf8_lossy(pieces[1]);
    if (!c.empty() && c[0] != '.') {
        std::size_t dot = c.rfind('.');
        if (dot != std::string::npos)
            c = c.substr(dot + 1);
    }
    c = std::string(model::utf8_prefix(c, group_name_max_chars));
    if (!c.empty() && c[0] >= 'a' && c[0] <= 'z')
        c[0] = static_cast<char>(c[0] - 'a' + 'A');
    return c;
}

std::vector<CandidateGroup> scan_dir_candidates(std::string_view root_view, std::uint64_t budget)
{
    const std::string root(root_view);
    if (is_privacy_store(root))
        return {};
    const std::int64_t cutoff = model::now_ms() - candidate_max_age_ms;

    struct Pending {
        std::string path;
        int depth;
    };
    std::deque<Pending> queue{{root, 0}};
    std::set<std::pair<dev_t, ino_t>> listed_dirs;
    std::uint64_t directories_listed = 0;
    std::uint64_t files_opened = 0;
    GroupMap groups;

    while (files_opened < budget && !queue.empty() && directories_listed < candidate_max_directories) {
        Pending current = std::move(queue.front());
        queue.pop_front();
        directories_listed += 1;

        // The root may be a link to a folder; below it no link is followed into a folder.
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (current.depth > 0 ? O_NOFOLLOW : 0);
        model::UniqueFd dir_fd(::open(current.path.c_str(), flags));
        if (!dir_fd)
            continue;
        struct stat dir_st {};
        if (::fstat(dir_fd.get(), &dir_st) != 0 || !listed_dirs.insert({dir_st.st_dev, dir_st.st_ino}).second)
            continue;
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd.get()));
        if (!dir)
            continue;
        dir_fd.release(); // the listing closes it

        while (const dirent* entry = ::readdir(dir.get())) {
            std::string_view raw_name = entry->d_name;
            if (raw_name == "." || raw_name == "..")
                continue;
            std::string name = model::utf8_lossy(raw_name);
            if (is_passed_over(name))
                continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            std::string path = join_path(current.path, raw_name);
            if (S_ISDIR(st.st_mode)) {
                if (current.depth < candidate_max_depth)
                    queue.push_back({std::move(path), current.depth + 1});
                continue;
            }
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
                continue;
            auto size = static_cast<std::uint64_t>(st.st_size);
            if (st.st_size < 1 || size > candidate_max_file_bytes)
                continue;
            if (!contains(usage_extensions, lower_extension(raw_name)))
                continue;
            const std::int64_t mtime_ms = mtime_ms_of(st);
            if (mtime_ms < cutoff)
                continue;

            files_opened += 1;
            std::optional<std::string> bytes = read_sample(path);
            if (!bytes)
                continue;
            std::size_t first = 0;
            while (first < bytes->size() && is_json_white_space((*bytes)[first]))
                ++first;
            if (first == bytes->size() || (*bytes)[first] != '{')
                continue;
            std::string example = model::utf8_lossy(path);
            SampledLines sampled = count_usage_lines(*bytes, example, mtime_ms);
            if (sampled.lines == 0)
                continue;
            groups.add(candidate_group_name(root, example), sampled, size, example);
        }
    }

    std::vector<CandidateGroup> result = std::move(groups.groups);
    sort_candidates_desc(result);
    return result;
}

} // namespace veloxa::discover
