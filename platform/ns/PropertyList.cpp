// XML property lists (Info.plist files) read and written with tinyxml2.
#include <tinyxml2.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hostos/ns.h"

namespace ns {

namespace {

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

// Deeper nesting than any Info.plist has is refused rather than followed down the stack.
constexpr int kMaxDepth = 64;

// A null pointer counts as blank, like an empty string. The loop must stop at the terminator
// itself, because strchr would find '\0' in the set too.
bool isBlank(const char* text) {
    for (; text != nullptr && *text != '\0'; ++text) {
        if (std::strchr(" \t\r\n", *text) == nullptr) return false;
    }
    return true;
}

// The result is a view into the argument, which must outlive it. Text of whitespace alone gives an
// empty view, which the number branches of parseValue refuse.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The child elements of a container; false when it also holds text or anything but comments.
bool childElements(const XMLElement& parent, std::vector<const XMLElement*>& out) {
    // Appends in document order, which parseDictionary relies on to pair keys with values. The
    // pointers belong to the document, and after a false return out may be partly filled.
    for (const XMLNode* node = parent.FirstChild(); node != nullptr; node = node->NextSibling()) {
        if (const XMLElement* element = node->ToElement()) {
            out.push_back(element);
        } else if (const auto* text = node->ToText()) {
            // A CDATA section is refused even when it is blank; plain text passes only as
            // whitespace between the elements.
            if (text->CData() || !isBlank(text->Value())) return false;
        } else if (node->ToComment() == nullptr) {
            return false;
        }
    }
    return true;
}

// The text of a leaf element (all its text and CDATA pieces); none when it holds an element.
std::optional<std::string> leafText(const XMLElement& element) {
    std::string text;
    // A comment splits the text into pieces, which are joined again: "ab", a comment and "cd" give
    // "abcd". An element with no content gives an empty string, not none, so an empty string
    // element is a present value.
    for (const XMLNode* node = element.FirstChild(); node != nullptr; node = node->NextSibling()) {
        if (const auto* piece = node->ToText()) {
            text += piece->Value();
        } else if (node->ToComment() == nullptr) {
            return std::nullopt;
        }
    }
    return text;
}

bool isNamed(const XMLElement& element, const char* name) {
    return std::strcmp(element.Name(), name) == 0;
}

// A parsed value: failed, left out (arrays, data, dates) or present.
struct Parsed {
    // Failed is the default, so a plain Parsed{} is a failure. Skipped is kept apart from it so
    // that parseDictionary can drop one entry without refusing the whole list. The value has
    // meaning only for Present.
    enum class Kind { Failed, Skipped, Present } kind = Kind::Failed;
    cf::Value value;
};

// Declared ahead because parseValue and parseDictionary call each other.
std::optional<cf::Dictionary> parseDictionary(const XMLElement& element, int depth);

Parsed parseValue(const XMLElement& element, int depth) {
    constexpr auto failed = Parsed{};
    const auto present = [](cf::Value v) { return Parsed{Parsed::Kind::Present, std::move(v)}; };
    // Values of the top dictionary have depth 0, and each dictionary or array around a value adds
    // one. A value at depth 64 is still read; one at 65 fails, and with it the whole list.
    if (depth > kMaxDepth) return failed;

    if (isNamed(element, "dict")) {
        auto nested = parseDictionary(element, depth + 1);
        if (!nested) return failed;
        return present(std::make_shared<const cf::Dictionary>(std::move(*nested)));
    }
    if (isNamed(element, "array")) {
        std::vector<const XMLElement*> items;
        if (!childElements(element, items)) return failed;
        // The items are parsed although the array is left out, so a malformed item still refuses
        // the list. Skipped items, such as dates or inner arrays, are fine.
        for (const XMLElement* item : items) {
            if (parseValue(*item, depth + 1).kind == Parsed::Kind::Failed) return failed;
        }
        return Parsed{Parsed::Kind::Skipped, {}};
    }
    const auto text = leafText(element);
    if (!text) return failed;
    if (isNamed(element, "string")) return present(*text);
    if (isNamed(element, "true") || isNamed(element, "false")) {
        if (!isBlank(text->c_str())) return failed;
        return present(isNamed(element, "true"));
    }
    if (isNamed(element, "integer")) {
        std::string_view digits = trimmed(*text);
        // from_chars reads a minus sign but no plus, so "+42" must lose its sign first to give 42.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // Reaching the end matters as much as the error code: "12abc" yields 12 without an error
        // but stops at 'a'. A number beyond 64 bits, such as 9223372036854775808, is refused
        // through ec.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
            return failed;
        }
        return present(v);
    }
    if (isNamed(element, "real")) {
        const std::string_view digits = trimmed(*text);
        double v = 0;
        // from_chars ignores the locale, so "1.5" reads the same whatever decimal separator the
        // process has set.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
            return failed;
        }
        return present(v);
    }
    // Their text is not checked; leafText above has only made sure that they hold no child
    // element.
    if (isNamed(element, "data") || isNamed(element, "date"))
        return Parsed{Parsed::Kind::Skipped, {}};
    return failed;
}

std::optional<cf::Dictionary> parseDictionary(const XMLElement& element, int depth) {
    std::vector<const XMLElement*> children;
    // Keys stand at even positions and their values right after them, so an odd count means a key
    // without a value or the reverse.
    if (!childElements(element, children) || children.size() % 2 != 0) return std::nullopt;
    cf::Dictionary dictionary;
    for (std::size_t i = 0; i < children.size(); i += 2) {
        if (!isNamed(*children[i], "key")) return std::nullopt;
        auto key = leafText(*children[i]);
        if (!key || dictionary.entries.contains(*key)) return std::nullopt;
        // The depth goes on unchanged, since parseValue already added one when it entered this
        // dictionary.
        Parsed parsed = parseValue(*children[i + 1], depth);
        if (parsed.kind == Parsed::Kind::Failed) return std::nullopt;
        if (parsed.kind == Parsed::Kind::Present) {
            dictionary.entries.emplace(std::move(*key), std::move(parsed.value));
        }
    }
    return dictionary;
}

void writeDictionary(tinyxml2::XMLPrinter& out, const cf::Dictionary& dictionary) {
    out.OpenElement("dict");
    for (const auto& [key, value] : dictionary.entries) {
        out.OpenElement("key");
        out.PushText(key.c_str());
        out.CloseElement();
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    // A boolean has no text: the element's name is the value, as parseValue
                    // expects.
                    out.OpenElement(v ? "true" : "false");
                    out.CloseElement();
                } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
                    // Large enough for any value, so the result of to_chars needs no error check:
                    // the longest 64-bit integer takes 20 characters and the longest shortest-form
                    // double 24.
                    char digits[64];
                    // Shortest form that reads back as the same number.
                    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
                    out.OpenElement(std::is_same_v<T, double> ? "real" : "integer");
                    // to_chars writes no terminator, so the digits are copied into a string before
                    // PushText reads them as a C string.
                    out.PushText(std::string(digits, end).c_str());
                    out.CloseElement();
                } else if constexpr (std::is_same_v<T, std::string>) {
                    out.OpenElement("string");
                    out.PushText(v.c_str());
                    out.CloseElement();
                } else {
                    // A null nested dictionary is written as an empty one, whereas
                    // dataWithJSONObject refuses it.
                    writeDictionary(out, v != nullptr ? *v : cf::Dictionary{});
                }
            },
            value);
    }
    out.CloseElement();
}

}  // namespace

std::optional<cf::Dictionary> propertyListFromXML(std::string_view xml) {
    // Entities are decoded, and whitespace around the characters of a string is kept as part of
    // its value. That is why the number branches trim for themselves.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
    const XMLElement* root = document.RootElement();
    if (root == nullptr || !isNamed(*root, "plist") || root->NextSiblingElement() != nullptr) {
        return std::nullopt;
    }
    std::vector<const XMLElement*> top;
    // Exactly one dictionary may stand below the root, so a list whose top value is an array or a
    // string is refused.
    if (!childElements(*root, top) || top.size() != 1 || !isNamed(*top[0], "dict")) {
        return std::nullopt;
    }
    return parseDictionary(*top[0], 0);
}

std::string propertyListToXML(const cf::Dictionary& dictionary) {
    tinyxml2::XMLPrinter out;
    out.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
    out.OpenElement("plist");
    out.PushAttribute("version", "1.0");
    writeDictionary(out, dictionary);
    out.CloseElement();
    // CStr points into the printer's own buffer, so the text is copied before the printer goes
    // away.
    return std::string(out.CStr());
}

}  // namespace ns
