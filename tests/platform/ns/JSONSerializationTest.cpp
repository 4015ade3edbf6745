// JSON serialisation: compact form, proper escaping, and refusal of what JSON cannot hold.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "hostos/ns.h"

namespace {

// Turns dictionaries into JSON text and checks the exact bytes, the escaping and the refusals.
// This helper builds the one-entry dictionaries that the tests feed to the serialiser. Escaped
// text is read back with nlohmann::json, so a mistake in the serialiser cannot be hidden by a
// matching one in its own reader.
cf::Dictionary one(std::string key, cf::Value value) {
    cf::Dictionary d;
    d.entries.emplace(std::move(key), std::move(value));
    return d;
}

TEST(JSONSerializationTest, CompactObjectOfEveryMemberType) {
    cf::Dictionary d;
    d.entries["state"] = std::string("failed");
    // This is -(2^53 + 1), which a double cannot hold; going through one would change the last
    // digit.
    d.entries["code"] = std::int64_t{-9007199254740993};
    d.entries["ok"] = true;
    d.entries["no"] = false;
    d.entries["inner"] = std::make_shared<const cf::Dictionary>(one("x", std::int64_t{1}));
    const auto text = ns::dataWithJSONObject(d, 0, nullptr);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"code":-9007199254740993,"inner":{"x":1},"no":false,"ok":true,"state":"failed"})");
}

TEST(JSONSerializationTest, StringsAreEscapedSoThatTheyReadBackUnchanged) {
    // The explicit length 8 keeps the nul and the text behind it, which a plain literal would
    // lose.
    const std::string samples[] = {
        "quote \" and backslash \\",
        "line\nfeed\ttab\r",
        std::string("nul\0byte", 8),
        "\x01\x1f control",
        "unicode \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
        "</script>",
    };
    for (const auto& sample : samples) {
        // The sample is both key and value, so keys must be escaped as well.
        const auto text = ns::dataWithJSONObject(one(sample, sample), 0, nullptr);
        ASSERT_TRUE(text) << sample;
        EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
        EXPECT_EQ(text->find('\0'), std::string::npos) << *text;
        const auto back = nlohmann::json::parse(*text);
        EXPECT_EQ(back.at(sample).get<std::string>(), sample);
    }
}

TEST(JSONSerializationTest, RefusesWhatJSONCannotHold) {
    // Not a number, infinity, invalid UTF-8 and a null dictionary pointer.
    const cf::Dictionary cases[] = {
        one("r", std::nan("")),
        one("r", HUGE_VAL),
        one("s", std::string("\xff\xfe not UTF-8")),
        one("d", cf::DictionaryPtr{}),
    };
    for (const auto& d : cases) {
        ns::Error error;
        EXPECT_FALSE(ns::dataWithJSONObject(d, 0, &error));
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
        EXPECT_NE(error.code, 0);
        // The error pointer is optional: the refusal must be the same without it.
        EXPECT_FALSE(ns::dataWithJSONObject(d, 0, nullptr));
    }
}

}  // namespace
