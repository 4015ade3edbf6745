// cf::Dictionary lookups and deep equality.
#include "hostos/cf.h"

namespace cf {

// Looks keys up in `entries` and compares whole dictionaries. The typed getters go through find
// and answer a missing key and a value of another type alike, so a caller cannot tell the two
// apart. Equality reaches nested dictionaries because operator== and valueEqual call each other.
const Value* Dictionary::find(std::string_view key) const {
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> Dictionary::integer(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    // Matches the stored alternative exactly, without conversion: a stored bool true gives nullopt
    // here, not 1.
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
    return std::nullopt;
}

std::optional<std::string> Dictionary::string(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

std::optional<bool> Dictionary::boolean(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* b = std::get_if<bool>(v)) return *b;
    return std::nullopt;
}

DictionaryPtr Dictionary::dictionary(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return nullptr;
    if (const auto* d = std::get_if<DictionaryPtr>(v)) return *d;
    return nullptr;
}

namespace {

bool valueEqual(const Value& a, const Value& b) {
    if (a.index() != b.index()) return false;
    if (const auto* da = std::get_if<DictionaryPtr>(&a)) {
        const auto& db = std::get<DictionaryPtr>(b);
        // Compared by content, since the variant's own == would compare addresses. Two null
        // pointers are equal; one null is not.
        if (!*da || !db) return !*da && !db;
        return **da == *db;
    }
    return a == b;
}

}  // namespace

bool operator==(const Dictionary& a, const Dictionary& b) {
    // Equal sizes keep ib from passing the end of b in the loop below.
    if (a.entries.size() != b.entries.size()) return false;
    auto ib = b.entries.begin();
    for (const auto& [key, value] : a.entries) {
        if (key != ib->first || !valueEqual(value, ib->second)) return false;
        ++ib;
    }
    return true;
}

}  // namespace cf
