// What a browser may do with the pages: the content security policy allows each page's own inline
// scripts by hash, so an injected script or event attribute never runs, and neither a page nor the chart
// script may be framed by another site (clickjacking "Start a full scan" or a source's removal). The
// hashes are taken from the page as loaded, so a page the user put in ~/.veloxa/ keeps working.
#include "api/page_policy.hpp"

#include "model/ascii.hpp"

#include <openssl/evp.h>

#include <array>

namespace veloxa::api {

namespace {

constexpr std::string_view policy_head = "default-src 'none'; script-src 'self'";
constexpr std::string_view policy_tail = "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                         "connect-src 'self'; form-action 'self'; base-uri 'none'; "
                                         "frame-ancestors 'self'";

std::size_t find_ignoring_case(std::string_view text, std::string_view lower_needle, std::size_t from)
{
    for (std::size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1))
        if (model::starts_with_ignoring_ascii_case(text.substr(at), lower_needle))
            return at;
    return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The end of the start tag that begins at `at` (the offset after its '>'), quoted values stepped over.
std::size_t start_tag_end(std::string_view page, std::size_t at)
{
    char quote = 0;
    for (std::size_t i = at; i < page.size(); ++i) {
        char c = page[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return page.size();
}

// Whether the start tag's attributes name `src` (outside quoted values).
bool has_src_attribute(std::string_view tag)
{
    char quote = 0;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        char c = tag[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (i > 0 && is_space(tag[i - 1]) && model::starts_with_ignoring_ascii_case(tag.substr(i), "src")) {
            std::size_t after = i + 3;
            while (after < tag.size() && is_space(tag[after]))
                ++after;
            if (after == tag.size() || tag[after] == '=' || tag[after] == '>' || tag[after] == '/')
                return true;
        }
    }
    return false;
}

std::string normalized_line_breaks(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out.push_back(text[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
    }
    return out;
}

// "'sha256-" + base64 of the digest + "'".
std::string hash_source(std::string_view script)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    EVP_Digest(script.data(), script.size(), digest.data(), &digest_size, EVP_sha256(), nullptr);
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
    const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length)) +
           "'";
}

} // namespace

std::vector<std::string> inline_scripts(std::string_view page)
{
    std::vector<std::string> scripts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comment = page.find("<!--", at);
        const std::size_t script = find_ignoring_case(page, "<script", at);
        if (script == std::string_view::npos)
            break;
        if (comment < script) {
            const std::size_t comment_end = page.find("-->", comment + 4);
            if (comment_end == std::string_view::npos)
                break;
            at = comment_end + 3;
            continue;
        }
        const std::size_t name_end = script + 7;
        if (name_end < page.size() && !is_space(page[name_end]) && page[name_end] != '>' && page[name_end] != '/') {
            at = name_end; // another element, such as <scripts>
            continue;
        }
        const std::size_t body = start_tag_end(page, name_end);
        std::size_t end = find_ignoring_case(page, "</script", body);
        if (end == std::string_view::npos)
            end = page.size();
        if (!has_src_attribute(page.substr(name_end, body - name_end)))
            scripts.push_back(normalized_line_breaks(page.substr(body, end - body)));
        at = end;
    }
    return scripts;
}

std::string page_security_policy(std::string_view page)
{
    std::string policy(policy_head);
    for (const std::string& script : inline_scripts(page)) {
        policy += ' ';
        policy += hash_source(script);
    }
    policy += policy_tail;
    return policy;
}

std::string_view script_security_policy() { return "default-src 'none'; frame-ancestors 'self'"; }

} // namespace veloxa::api
