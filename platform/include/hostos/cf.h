// Core value types of the platform: shared immutable strings, dictionaries and the main run loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace cf {

using OSStatus = std::int32_t;
using Index = std::int64_t;

// Allocators exist only so that calls keep their familiar shape; there is one, the default.
enum class Allocator { Default };
inline constexpr Allocator kAllocatorDefault = Allocator::Default;

struct StringObject;
// A raw string reference as a platform call writes it into a caller's buffer (for example a string
// property of the camera hardware interface). It carries one reference that the receiver owns and
// must adopt with String::adopt.
using StringRef = StringObject*;

// An immutable string with shared ownership. An empty handle means "none".
class String {
  public:
    String() = default;
    explicit String(std::string_view text);

    // Takes over the one reference carried by a raw reference; a null reference gives none.
    static String adopt(StringRef raw);
    // Hands out one new reference for a caller's buffer; the receiver adopts it. None gives null.
    StringRef retainedRef() const;

    explicit operator bool() const { return value_ != nullptr; }
    // The characters; empty when the handle is none.
    std::string_view view() const;
    std::string str() const { return std::string(view()); }

  private:
    std::shared_ptr<const std::string> value_;
};

// CFEqual for strings: equal only when both are present and hold the same characters.
bool equal(const String& a, const String& b);

struct Dictionary;
using DictionaryPtr = std::shared_ptr<const Dictionary>;
// A property-list value: boolean, integer, real, string or nested dictionary.
using Value = std::variant<bool, std::int64_t, double, std::string, DictionaryPtr>;

// A string-keyed dictionary of property-list values (CFDictionary with CFString keys).
struct Dictionary {
    std::map<std::string, Value, std::less<>> entries;

    bool contains(std::string_view key) const { return entries.find(key) != entries.end(); }
    const Value* find(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    DictionaryPtr dictionary(std::string_view key) const;

    friend bool operator==(const Dictionary& a, const Dictionary& b);
};

// CFRunLoopRun on the main thread: serves the main dispatch queue (its tasks, delayed tasks and
// timers) until runLoopStop is called. Must be called on the process's main thread. Under
// hostos::testing::VirtualTime a test drives the main queue with that class's calls instead.
void runLoopRun();
// Makes the running runLoopRun return once its current task has finished. Any thread. Like
// CFRunLoopStop it has no effect while no runLoopRun runs; a thread that cannot be sure the loop
// already runs posts it to the main queue instead (dispatch::async(main, cf::runLoopStop)).
void runLoopStop();

}  // namespace cf
