#pragma once
// The grant set: which shell and plug-in operations a page may call, from which
// windows, and over which paths and URLs. Resolved from capability files.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wvshell {

// Glob over texts: "*" any run of characters except "/", "**" any run at all.
bool glob_match(std::string_view pattern, std::string_view text);
// Glob over URLs and labels where "*" matches any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text);

struct GrantEntry {
    bool local_only = true;             // only the application's own pages
    std::vector<std::string> windows;   // window-label patterns
};

struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

class Grants {
public:
    // Parses a capability document:
    // {"identifier", "local": bool, "windows": [...], "allow": ["plugin|op", ...],
    //  "scopes": {"fs": {"allow": [...], "deny": [...]}, ...}}
    static std::expected<Grants, std::string> from_capability(std::string_view json_text);

    // Whether `operation` ("plugin|op") may be called by a page with this origin and label.
    bool allows(std::string_view operation, bool own_page, std::string_view window_label) const;
    // A path allowed by the file scope.
    bool path_in_scope(std::string_view plugin, std::string_view path) const;
    // A URL allowed by a plug-in's URL scope.
    bool url_in_scope(std::string_view plugin, std::string_view url) const;

    std::size_t operation_count() const { return allowed_.size(); }

private:
    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_;
    std::map<std::string, Scope, std::less<>> scopes_;
};

}  // namespace wvshell
