// NSString path helpers: appending a component and reading the path extension.
#include <string>

#include "hostos/ns.h"

namespace ns {

namespace {

// Drops trailing separators, keeping a lone "/".
std::string_view trimTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

std::string stringByAppendingPathComponent(std::string_view path, std::string_view component) {
    std::string joined;
    joined.reserve(path.size() + component.size() + 1);
    joined.append(path);
    if (!path.empty() && !component.empty()) joined.push_back('/');
    joined.append(component);
    // One separator wherever the two parts (or the parts themselves) carry several, and none at
    // the end, as NSString does.
    std::string result;
    result.reserve(joined.size());
    for (const char c : joined) {
        if (c == '/' && !result.empty() && result.back() == '/') continue;
        result.push_back(c);
    }
    return std::string(trimTrailingSlashes(result));
}

std::string pathExtension(std::string_view path) {
    path = trimTrailingSlashes(path);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    return std::string(last.substr(dot + 1));
}

}  // namespace ns
