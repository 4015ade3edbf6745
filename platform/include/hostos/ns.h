// Foundation counterparts: UUIDs, numbers, errors, bundles, paths, files and JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hostos/cf.h"

namespace ns {

// A 128-bit UUID, compared by value (NSUUID isEqual:).
class UUID {
  public:
    // A new random (version 4) UUID.
    static UUID make();
    // initWithUUIDString: the canonical 36-character form, either letter case; none if malformed.
    static std::optional<UUID> fromString(std::string_view text);

    std::string string() const;  // upper-case canonical form, as NSUUID prints it
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    bool isEqual(const UUID& other) const { return bytes_ == other.bytes_; }
    friend bool operator==(const UUID&, const UUID&) = default;

    UUID() = default;  // the nil UUID
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

// NSNumber: an integer or a real, read back in whatever width the reader asks for.
class Number {
  public:
    static Number numberWithInt(std::int32_t v) { return Number(std::int64_t{v}); }
    static Number numberWithUnsignedInt(std::uint32_t v) { return Number(std::int64_t{v}); }
    static Number numberWithInteger(std::int64_t v) { return Number(v); }
    static Number numberWithDouble(double v) { return Number(v); }

    std::int32_t intValue() const;           // truncated to 32 bits, as NSNumber does
    std::uint32_t unsignedIntValue() const;  // truncated to 32 bits
    std::int64_t integerValue() const;
    double doubleValue() const;
    bool isReal() const { return isReal_; }

    friend bool operator==(const Number&, const Number&) = default;

  private:
    explicit Number(std::int64_t v) : integer_(v) {}
    explicit Number(double v) : real_(v), isReal_(true) {}
    std::int64_t integer_ = 0;
    double real_ = 0;
    bool isReal_ = false;
};

// NSError: an integer code in a domain.
struct Error {
    std::int64_t code = 0;
    std::string domain;
};

// The application bundle that contains the running executable.
//
// `.../X.app/Contents/MacOS/tool` (also Contents/Helpers, Contents/Resources and
// Contents/Library/LoginItems) gives the bundle `.../X.app`; an executable anywhere else gives its
// own folder, which has no Info.plist and therefore no identifier.
class Bundle {
  public:
    static const Bundle& mainBundle();
    // A bundle at a path, for tests and for the platform's own tools.
    static Bundle bundleWithPath(std::string path);

    const std::string& bundlePath() const { return path_; }
    // CFBundleIdentifier from Contents/Info.plist, or none.
    std::optional<std::string> bundleIdentifier() const;
    // An entry of Contents/Info.plist, or none.
    std::optional<cf::Value> objectForInfoDictionaryKey(std::string_view key) const;
    // The whole information dictionary (empty when the bundle has no readable Info.plist).
    const cf::Dictionary& infoDictionary() const { return info_; }

  private:
    Bundle(std::string path, cf::Dictionary info)
        : path_(std::move(path)), info_(std::move(info)) {}
    std::string path_;
    cf::Dictionary info_;
};

// NSString path helpers.
std::string stringByAppendingPathComponent(std::string_view path, std::string_view component);
// The text after the last dot of the last path component; empty when there is none.
std::string pathExtension(std::string_view path);

class FileManager {
  public:
    static FileManager& defaultManager();
    // Yes when a file or a directory exists at the path.
    bool fileExistsAtPath(std::string_view path) const;
};

// NSJSONSerialization dataWithJSONObject:options:error: for a flat or nested dictionary. Options 0
// gives the compact form (no white space, no line break); JSONWritingPrettyPrinted indents it.
// Members come in key order. Strings are escaped as JSON requires. A real that is not finite, a
// missing nested dictionary or a string that is not valid UTF-8 gives none, and the error (code
// 3851, domain "NSCocoaErrorDomain") is written when its location is given.
inline constexpr unsigned JSONWritingPrettyPrinted = 1;
std::optional<std::string> dataWithJSONObject(const cf::Dictionary& object, unsigned options,
                                              Error* error);

// Property lists in XML form (Info.plist files), parsed and written with tinyxml2.
//
// The document must be one <plist> element holding one <dict>. Values: <string>, <integer>
// (decimal, 64-bit), <real>, <true/>, <false/> and nested <dict>. <array>, <data> and <date>
// entries are checked for form and then left out of the dictionary, which cannot hold them.
// Anything else (malformed XML, a key without a value, a duplicate key, an unknown element, an
// integer out of range, text where none belongs) makes the whole document none.
std::optional<cf::Dictionary> propertyListFromXML(std::string_view xml);
// The XML form, with the usual declaration and document type, one entry per line; reals keep
// every digit so that reading the text back gives the same dictionary.
std::string propertyListToXML(const cf::Dictionary& dictionary);

}  // namespace ns
