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

#include "cli/CommandLine.h"
#include "hostos/ns.h"

namespace {

constexpr int kUsage = hostos::tools::kUsageStatus;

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
    CLI::App app("Writes, changes and reads XML property lists (Info.plist, entitlements).",
                 "hostos-plist");
    hostos::tools::useCommonStyle(app);
    app.require_subcommand(1);
    app.footer(
        "ENTRY is KEY VALUE for a string, --bool KEY true|false or --int KEY N.\n"
        "Exit status: 0 done, 1 unreadable or malformed list or missing key, 64 wrong command "
        "line.");
    std::string path;
    std::vector<std::string> keys;
    const auto withEntries = [&](const char* name, const char* what) {
        auto* command = app.add_subcommand(name, what);
        command->add_option("FILE", path, "the property list, then its ENTRY...")
            ->required()
            ->type_name("");
        command->prefix_command();  // the entries follow as they are, --bool and --int included
        return command;
    };
    auto* write = withEntries("write", "a new list holding the entries");
    auto* set = withEntries("set", "the entries added to or changed in an existing list");
    auto* remove = app.add_subcommand("delete", "the keys removed from an existing list");
    remove->add_option("FILE", path, "the property list")->required()->type_name("");
    remove->add_option("KEY", keys, "the keys")->required()->type_name("");
    auto* get =
        app.add_subcommand("get", "prints the value (a string as is, true/false, a number)");
    get->add_option("FILE", path, "the property list")->required()->type_name("");
    get->add_option("KEY", keys, "the key")->required()->expected(1)->type_name("");
    if (const auto status = hostos::tools::parseCommandLine(app, argc, argv)) return *status;

    CLI::App* chosen = app.get_subcommands().front();
    const auto wrongEntries = [&] {
        std::fprintf(stderr, "hostos-plist: malformed entries\n%s", chosen->help().c_str());
        return kUsage;
    };
    if (chosen == write) {
        cf::Dictionary list;
        if (!applyEntries(write->remaining(), 0, list)) return wrongEntries();
        return writeList(path, list) ? 0 : 1;
    }

    auto list = readList(path);
    if (!list) {
        std::cerr << "hostos-plist: " << path << ": not a readable property list\n";
        return 1;
    }
    if (chosen == get) {
        const cf::Value* value = list->find(keys.front());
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
    if (chosen == set) {
        if (!applyEntries(set->remaining(), 0, *list)) return wrongEntries();
    } else {
        for (const auto& key : keys) list->entries.erase(key);
    }
    return writeList(path, *list) ? 0 : 1;
}
