// XML property lists: what is written reads back the same, real Info.plist files parse, and any
// malformed document is refused whole.
#include <gtest/gtest.h>

#include <limits>

#include "hostos/ns.h"

namespace {

// Writes property lists to XML and parses them back, reads a hand-made document, and feeds the
// parser a table of broken ones. The round trip compares whole dictionaries, so a changed type
// counts as a failure just as a changed value does. A refused document gives an empty result and
// no partial list.
TEST(PropertyListTest, WrittenListReadsBackUnchanged) {
    auto inner = std::make_shared<cf::Dictionary>();
    inner->entries["com.example.entitlement"] = true;
    inner->entries["deeper"] = std::make_shared<const cf::Dictionary>();
    cf::Dictionary list;
    list.entries["CFBundleIdentifier"] = std::string("com.example.app");
    // The text already contains an escaped ampersand, which must come back as those five
    // characters and not be decoded once too often.
    list.entries["markup"] = std::string("<a href=\"x\">&amp;</a> 'q' \xc3\xa9");
    // Spaces, tab and newline inside a string are content and must not be trimmed.
    list.entries["spaces"] = std::string("  padded\n\tlines  ");
    list.entries["empty"] = std::string();
    list.entries[""] = std::string("empty key");
    list.entries["max"] = std::numeric_limits<std::int64_t>::max();
    list.entries["min"] = std::numeric_limits<std::int64_t>::min();
    // The comparison is exact, so reals need enough digits to return to the same double; 5e-324 is
    // the smallest positive one.
    list.entries["tenth"] = 0.1;
    list.entries["whole"] = 3.0;
    list.entries["tiny"] = 5e-324;
    list.entries["yes"] = true;
    list.entries["no"] = false;
    list.entries["nested"] = std::const_pointer_cast<const cf::Dictionary>(inner);

    const std::string xml = ns::propertyListToXML(list);
    const auto back = ns::propertyListFromXML(xml);
    ASSERT_TRUE(back) << xml;
    EXPECT_TRUE(*back == list) << xml;
    // A whole real stays a real.
    EXPECT_TRUE(std::holds_alternative<double>(*back->find("whole")));
}

TEST(PropertyListTest, ReadsAnInfoPlistWithDoctypeCommentsAndSkippedEntries) {
    const auto list = ns::propertyListFromXML(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Example//DTD PLIST 1.0//EN" "plist.dtd">
<plist version="1.0">
<!-- made by hand -->
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.example.app</string>
	<key>Architectures</key>
	<array><string>x86_64</string><integer>2</integer><array/></array>
	<key>Icon</key>
	<data>AAEC</data>
	<key>CFBundleVersion</key>
	<integer> +42 </integer>
	<key>Escaped</key>
	<string>a &lt; b &amp;&amp; <![CDATA[c > d]]></string>
	<key>Scale</key>
	<real>-2.5e3</real>
	<key>Enabled</key>
	<true/>
</dict>
</plist>
)");
    ASSERT_TRUE(list);
    // The document has seven keys. The array and the data entry are skipped with their keys, which
    // leaves five.
    EXPECT_EQ(list->entries.size(), 5u);
    EXPECT_EQ(list->string("CFBundleIdentifier"), "com.example.app");
    // The element holds a plus sign and surrounding spaces, and both are accepted around an
    // integer.
    EXPECT_EQ(list->integer("CFBundleVersion"), 42);
    // Entities are decoded and the CDATA section is joined to the text before it as one string.
    EXPECT_EQ(list->string("Escaped"), "a < b && c > d");
    EXPECT_EQ(std::get<double>(*list->find("Scale")), -2500.0);
    EXPECT_EQ(list->boolean("Enabled"), true);
    EXPECT_FALSE(list->contains("Architectures"));
    EXPECT_FALSE(list->contains("Icon"));
}

TEST(PropertyListTest, MalformedDocumentsAreRefused) {
    // Surrounds an entry with an otherwise valid document, so that the body alone can cause the
    // refusal.
    const auto wrap = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
    };
    // Builds 100 dictionaries inside one another, all properly closed, so depth is the only ground
    // for refusing them.
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "<key>k</key><dict>";
    for (int i = 0; i < 100; ++i) deep += "</dict>";

    // Some rows mark a limit: 9223372036854775808 is one more than the largest 64-bit signed
    // integer, a repeated key is refused instead of the last one winning, and an array's contents
    // are checked even though arrays are skipped.
    const std::pair<const char*, std::string> cases[] = {
        {"empty input", ""},
        {"not XML", "CFBundleIdentifier=com.example"},
        {"unclosed element", "<plist><dict><key>a</key><string>b</string></plist>"},
        {"root is not plist", "<dict><key>a</key><string>b</string></dict>"},
        {"plist without dict", "<plist><string>b</string></plist>"},
        {"plist with two dicts", "<plist><dict/><dict/></plist>"},
        {"text beside the dict", "<plist>oops<dict/></plist>"},
        {"key without value", wrap("<key>a</key>")},
        {"value without key", wrap("<string>b</string>")},
        {"two keys in a row", wrap("<key>a</key><key>b</key>")},
        {"duplicate key", wrap("<key>a</key><true/><key>a</key><false/>")},
        {"unknown element", wrap("<key>a</key><number>1</number>")},
        {"text inside dict", wrap("stray<key>a</key><true/>")},
        {"integer with letters", wrap("<key>a</key><integer>12a</integer>")},
        {"empty integer", wrap("<key>a</key><integer></integer>")},
        {"integer out of range", wrap("<key>a</key><integer>9223372036854775808</integer>")},
        {"real that is no number", wrap("<key>a</key><real>fast</real>")},
        {"true with content", wrap("<key>a</key><true>yes</true>")},
        {"element inside string", wrap("<key>a</key><string>x<b/></string>")},
        {"element inside key", wrap("<key>a<i/></key><true/>")},
        {"malformed entry inside an array",
         wrap("<key>a</key><array><integer>x</integer></array>")},
        {"nesting beyond any real list", wrap(deep)},
        {"second root element", "<plist><dict/></plist><plist><dict/></plist>"},
    };
    for (const auto& [what, xml] : cases) {
        EXPECT_FALSE(ns::propertyListFromXML(xml)) << what;
    }
}

}  // namespace
