// hostos-plist: writes, changes and reads XML property lists (Info.plist, entitlements).
//
//   hostos-plist write FILE ENTRY...    a new list holding the entries
//   hostos-plist set FILE ENTRY...      the entries added to or changed in an existing list
//   hostos-plist delete FILE KEY...     the keys removed from an existing list
//   hostos-plist get FILE KEY           prints the value (a string as is, true/false, a number)
//
// ENTRY is `KEY VALUE` for a string, `--bool KEY true|false` or `--int KEY N`.
// Exit status: 0 done, 1 unreadable or malformed list or missing key, 64 wrong command line.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hostos/ns.h"

namespace {

constexpr int kUsage = 64;

std::optional<cf::Dictionary> readList(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return ns::propertyListFromXML(text.str());
}

bool writeList(const std::string& path, const cf::Dictionary& list) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << ns::propertyListToXML(list);
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Applies the entries of the command line; false on a malformed entry.
bool applyEntries(const std::vector<std::string>& args, std::size_t from, cf::Dictionary& list) {
    for (std::size_t i = from; i < args.size();) {
        if (args[i] == "--bool" || args[i] == "--int") {
            if (i + 2 >= args.size()) return false;
            const std::string& key = args[i + 1];
            const std::string& text = args[i + 2];
            if (args[i] == "--bool") {
                if (text != "true" && text != "false") return false;
                list.entries[key] = text == "true";
            } else {
                std::int64_t v = 0;
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
                if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
                    return false;
                }
                list.entries[key] = v;
            }
            i += 3;
        } else {
            if (i + 1 >= args.size()) return false;
            list.entries[args[i]] = args[i + 1];
            i += 2;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return kUsage;
    const std::string& command = args[0];
    const std::string& path = args[1];

    if (command == "write") {
        cf::Dictionary list;
        if (!applyEntries(args, 2, list)) return kUsage;
        return writeList(path, list) ? 0 : 1;
    }
    if (command != "set" && command != "delete" && command != "get") return kUsage;
    if (command == "get" && args.size() != 3) return kUsage;

    auto list = readList(path);
    if (!list) {
        std::cerr << "hostos-plist: " << path << ": not a readable property list\n";
        return 1;
    }
    if (command == "get") {
        const cf::Value* value = list->find(args[2]);
        if (value == nullptr) return 1;
        std::visit(
            [](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    std::cout << (v ? "true" : "false") << '\n';
                } else if constexpr (std::is_same_v<T, cf::DictionaryPtr>) {
                    std::cout << ns::propertyListToXML(v ? *v : cf::Dictionary{});
                } else {
                    std::cout << v << '\n';
                }
            },
            *value);
        return 0;
    }
    if (command == "set") {
        if (!applyEntries(args, 2, *list)) return kUsage;
    } else {
        for (std::size_t i = 2; i < args.size(); ++i) list->entries.erase(args[i]);
    }
    return writeList(path, *list) ? 0 : 1;
}
