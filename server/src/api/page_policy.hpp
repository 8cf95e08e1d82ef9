#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veloxa::api {

// The content security policy of `page`: scripts from this server, or inline scripts with exactly the
// bytes the page holds (by their SHA-256 hashes); styles from the page or this server; requests, images
// and forms to this server only; nothing else; framing only by this origin.
std::string page_security_policy(std::string_view page);

// The policy of the chart script: it may be framed by nothing but this origin either.
std::string_view script_security_policy();

// The texts of the page's inline scripts (<script> elements without `src`) as a browser hashes them:
// line breaks written as CR LF or CR read as LF. HTML comments are stepped over.
std::vector<std::string> inline_scripts(std::string_view page);

} // namespace veloxa::api
