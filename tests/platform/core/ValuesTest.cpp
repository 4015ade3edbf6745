// cf strings and dictionaries, ns UUIDs and numbers.
#include <gtest/gtest.h>

#include <set>

#include "hostos/cf.h"
#include "hostos/ns.h"

namespace {

// Pins down the behaviour of the basic value types: who owns a raw string reference, how
// dictionaries compare and look up by type, which texts parse as a UUID, and how numbers convert
// between widths. The tests share no state and can run in any order.
TEST(String, RawReferencesCarryOneOwnedReference) {
    const cf::String s("Orbit");
    cf::StringRef raw = s.retainedRef();
    ASSERT_NE(raw, nullptr);
    // adopt takes over the reference that retainedRef handed out, so the test releases nothing
    // itself.
    const cf::String adopted = cf::String::adopt(raw);
    EXPECT_EQ(adopted.view(), "Orbit");
    EXPECT_TRUE(cf::equal(s, adopted));
    EXPECT_EQ(cf::String().retainedRef(), nullptr);
    EXPECT_FALSE(cf::String::adopt(nullptr));
    // Null strings do not even equal each other, while two empty strings do, so null and empty
    // must stay distinct.
    EXPECT_FALSE(cf::equal(cf::String(), cf::String()));
    EXPECT_TRUE(cf::equal(cf::String(""), cf::String("")));
}

TEST(Dictionary, EqualityLooksInsideNestedDictionaries) {
    auto nested = [](std::int64_t v) {
        auto d = std::make_shared<cf::Dictionary>();
        d->entries.emplace("n", v);
        return cf::DictionaryPtr(d);
    };
    cf::Dictionary a;
    a.entries.emplace("inner", nested(1));
    a.entries.emplace("flag", true);
    cf::Dictionary b = a;
    b.entries["inner"] = nested(1);  // another pointer, same contents
    EXPECT_TRUE(a == b);
    b.entries["inner"] = nested(2);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.dictionary("inner")->integer("n"), 1);
    EXPECT_EQ(a.integer("flag"), std::nullopt) << "a boolean is not an integer";
    EXPECT_EQ(a.boolean("flag"), true);
    EXPECT_EQ(a.string("missing"), std::nullopt);
}

TEST(UUID, ParsesCanonicalFormsOnly) {
    const auto parsed = ns::UUID::fromString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->string(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    // Parsing accepts either letter case, though string() writes upper case.
    EXPECT_EQ(ns::UUID::fromString(parsed->string()), parsed);
    // Several of these keep the full 36 characters and fail only for a misplaced hyphen, a wrong
    // separator or a character that is not a hex digit, so checking the length is not enough.
    for (const char* bad :
         {"", "0a1b2c3d4e5f607182930a4b5c6d7e8f9a", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",
          "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f90", "0a1b2c3d-4e5f-6071-8293_a4b5c6d7e8f9",
          "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", "0a1b2c3-d4e5f-6071-8293-a4b5c6d7e8f9",
          "{a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}) {
        EXPECT_FALSE(ns::UUID::fromString(bad)) << bad;
    }
}

TEST(UUID, MakesDistinctVersion4UUIDs) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const ns::UUID u = ns::UUID::make();
        // The high four bits of byte 6 hold the version, and the top two bits of byte 8 hold the
        // variant, binary 10.
        EXPECT_EQ(u.bytes()[6] >> 4, 4);
        EXPECT_EQ(u.bytes()[8] >> 6, 2);
        seen.insert(u.string());
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Number, ReadsBackInTheAskedWidth) {
    // 2^32 + 5 has 5 in its low 32 bits, which is all that the narrower reads keep.
    const auto big = ns::Number::numberWithInteger((std::int64_t{1} << 32) + 5);
    EXPECT_EQ(big.intValue(), 5);
    EXPECT_EQ(big.unsignedIntValue(), 5u);
    EXPECT_EQ(ns::Number::numberWithInt(-1).unsignedIntValue(), 0xffffffffu);
    EXPECT_EQ(ns::Number::numberWithUnsignedInt(0xffffffffu).intValue(), -1);
    // Conversion cuts toward zero; rounding down would give -3.
    EXPECT_EQ(ns::Number::numberWithDouble(-2.75).integerValue(), -2);
    // Out of range values clamp to the limit; a bare cast from such a double would be undefined.
    EXPECT_EQ(ns::Number::numberWithDouble(1e300).integerValue(), INT64_MAX);
    EXPECT_DOUBLE_EQ(ns::Number::numberWithInt(3).doubleValue(), 3.0);
}

}  // namespace
