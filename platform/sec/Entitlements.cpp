// Entitlements: XML property list to canonical JSON, and JSON to the platform dictionary.
#include "sec/Entitlements.h"

#include <tinyxml2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

namespace hostos::signing {
namespace {

using nlohmann::json;

// Bounds both the property list reader and the JSON texts, with the root object at depth 1. The
// JSON check counts containers only; the reader also counts each scalar as one level, so what it
// accepts also passes the check in parseObject.
constexpr int kMaxDepth = 32;

// None when a string in it is not valid UTF-8.
std::optional<std::string> dumpCanonical(const json& value) {
    try {
        // The indent of -1 gives no white space and true escapes everything outside ASCII. The
        // json type holds object entries in a sorted map, so equal objects give equal text. The
        // strict handler throws on bad UTF-8, which the catch turns into none.
        return value.dump(-1, ' ', true, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Nesting depth of a JSON text, counted outside strings; guards the recursive writers.
bool nestingWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped, whatever it is. In "a\"{" the escaped
            // quote does not end the string, so the brace after it is not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            // A stray closing bracket can take the depth below zero; the parse that follows in
            // parseObject refuses such a text.
            --depth;
        }
    }
    return true;
}

std::optional<json> parseObject(std::string_view text) {
    // The depth is checked on the raw text before a tree is built, because dumping and
    // addToDictionary recurse once per level.
    if (!nestingWithin(text, kMaxDepth)) return std::nullopt;
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    // Of duplicate keys the last one stays.
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Turns property list elements into JSON by mutual recursion: value hands a dict to dictionary,
// which calls value for each entry one level deeper. The first failure ends the whole reading, so
// no partial object comes out.
class PlistReader {
  public:
    explicit PlistReader(std::string* error) : error_(error) {}

    std::optional<json> value(const tinyxml2::XMLElement& element, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        const std::string_view name = element.Name();
        const char* text = element.GetText();
        // GetText gives null for an element without text. That makes an empty string valid, while
        // an empty integer or real is refused below.
        const std::string_view content = text ? text : "";
        if (name == "dict") return dictionary(element, depth);
        if (name == "array") {
            json array = json::array();
            for (auto* child = element.FirstChildElement(); child;
                 child = child->NextSiblingElement()) {
                auto item = value(*child, depth + 1);
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return array;
        }
        if (name == "string") return json(std::string(content));
        if (name == "true" || name == "false") {
            if (element.FirstChild()) return fail("<" + std::string(name) + "/> with content");
            return json(name == "true");
        }
        if (name == "integer") {
            std::int64_t number = 0;
            const auto* end = content.data() + content.size();
            // from_chars takes no leading space or plus sign and stops at the first character that
            // does not fit. "12x" stops at the x, so ptr differs from end and the element is
            // refused; a number beyond 64 bits sets ec.
            const auto [ptr, ec] = std::from_chars(content.data(), end, number);
            if (content.empty() || ec != std::errc() || ptr != end) return fail("bad <integer>");
            return json(number);
        }
        if (name == "real") {
            const std::string copy(content);
            char* end = nullptr;
            const double number = std::strtod(copy.c_str(), &end);
            // strtod also accepts "inf" and "nan" and overflows "1e999" to infinity. JSON has no
            // form for these, so only finite numbers pass.
            if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(number)) {
                return fail("bad <real>");
            }
            return json(number);
        }
        return fail("unsupported element <" + std::string(name) + ">");
    }

    std::optional<json> dictionary(const tinyxml2::XMLElement& element, int depth) {
        json object = json::object();
        // Each round takes a key and the element after it. The assignment at the end moves key
        // onto the value, so that the loop's own step lands on the next key.
        for (auto* key = element.FirstChildElement(); key; key = key->NextSiblingElement()) {
            if (std::string_view(key->Name()) != "key") return fail("expected <key> in <dict>");
            const std::string name = key->GetText() ? key->GetText() : "";
            auto* valueElement = key->NextSiblingElement();
            if (!valueElement) return fail("key '" + name + "' has no value");
            // Without this check the later value would silently replace the earlier one.
            if (object.contains(name)) return fail("duplicate key '" + name + "'");
            auto item = value(*valueElement, depth + 1);
            if (!item) return std::nullopt;
            object[name] = std::move(*item);
            key = valueElement;
        }
        return object;
    }

    // Returns nullopt_t so that a caller can report and return in one statement. Only an empty
    // error string is written, so the first reason stays, and a string passed in with text already
    // in it is left as it is.
    std::nullopt_t fail(std::string why) {
        if (error_ && error_->empty()) *error_ = std::move(why);
        return std::nullopt;
    }

  private:
    std::string* error_;
};

// Adds one JSON value under the key, recursing into objects. The callers' values come from
// parseObject, which bounds the recursion.
void addToDictionary(cf::Dictionary& dictionary, const std::string& key, const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            dictionary.entries.emplace(key, value.get<bool>());
            break;
        case json::value_t::number_integer:
            dictionary.entries.emplace(key, value.get<std::int64_t>());
            break;
        // The parser gives every integer without a minus sign this type, so a plain 5 arrives here
        // and is stored as a signed 64-bit integer. 9223372036854775808, one above INT64_MAX,
        // becomes a double and may lose precision when larger still.
        case json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(INT64_MAX)) {
                dictionary.entries.emplace(key, static_cast<std::int64_t>(number));
            } else {
                dictionary.entries.emplace(key, static_cast<double>(number));
            }
            break;
        }
        case json::value_t::number_float:
            dictionary.entries.emplace(key, value.get<double>());
            break;
        case json::value_t::string:
            dictionary.entries.emplace(key, value.get<std::string>());
            break;
        case json::value_t::object: {
            auto nested = std::make_shared<cf::Dictionary>();
            for (const auto& [k, v] : value.items()) addToDictionary(*nested, k, v);
            dictionary.entries.emplace(key, cf::DictionaryPtr(std::move(nested)));
            break;
        }
        default:  // arrays and null have no platform dictionary form
            break;
    }
}

}  // namespace

std::optional<std::string> entitlementsFromPropertyList(std::string_view xml, std::string* error) {
    PlistReader reader(error);
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
        reader.fail(std::string("malformed XML: ") + document.ErrorStr());
        return std::nullopt;
    }
    const auto* plist = document.RootElement();
    if (!plist || std::string_view(plist->Name()) != "plist") {
        reader.fail("the root element is not <plist>");
        return std::nullopt;
    }
    const auto* root = plist->FirstChildElement();
    // A second element beside the dict is refused rather than ignored.
    if (!root || std::string_view(root->Name()) != "dict" || root->NextSiblingElement()) {
        reader.fail("<plist> must hold exactly one <dict>");
        return std::nullopt;
    }
    auto object = reader.dictionary(*root, 1);
    if (!object) return std::nullopt;
    auto canonical = dumpCanonical(*object);
    // The XML parser does not check the encoding of text, so bad UTF-8 first shows when the object
    // is dumped.
    if (!canonical) reader.fail("text that is not UTF-8");
    return canonical;
}

std::optional<std::string> canonicalEntitlements(std::string_view text) {
    auto object = parseObject(text);
    if (!object) return std::nullopt;
    return dumpCanonical(*object);
}

// Parses and dumps again, then compares bytes. {"b":1,"a":2} fails because its keys come back
// sorted, and {"a":1,"a":1} because the duplicate is gone.
bool isCanonicalEntitlements(std::string_view text) {
    auto object = parseObject(text);
    return object && dumpCanonical(*object) == text;
}

std::string withStringEntitlements(std::string_view canonical,
                                   const std::map<std::string, std::string>& entries) {
    // A text that is not a JSON object counts as an empty one, so the result then holds the new
    // entries alone.
    json object = parseObject(canonical).value_or(json::object());
    for (const auto& [key, value] : entries) object[key] = value;
    // If an entry is not valid UTF-8 the dump fails, and the input is returned without any of the
    // entries.
    return dumpCanonical(object).value_or(std::string(canonical));
}

cf::Dictionary entitlementsDictionary(std::string_view canonical) {
    cf::Dictionary dictionary;
    // A text that does not parse as an object gives an empty dictionary, with no sign of the
    // failure.
    if (auto object = parseObject(canonical)) {
        for (const auto& [key, value] : object->items()) addToDictionary(dictionary, key, value);
    }
    return dictionary;
}

}  // namespace hostos::signing
