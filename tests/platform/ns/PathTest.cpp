// Path helpers: one separator between joined parts, and the extension of the last component.
#include <gtest/gtest.h>

#include "hostos/ns.h"

namespace {

// Tables of paths pin down joining and extension lookup as operations on text, with no file
// touched. Each row is checked without stopping at a failure, and the message names the inputs.
struct JoinCase {
    const char* path;
    const char* component;
    const char* expected;
};

TEST(PathTest, AppendingAComponentLeavesExactlyOneSeparator) {
    // Extra separators collapse at the joint and vanish at the end of the component, while an
    // empty side adds none.
    const JoinCase cases[] = {
        {"/a/X.app", "Contents/Library", "/a/X.app/Contents/Library"},
        {"/a/X.app/", "Contents", "/a/X.app/Contents"},
        {"/a/X.app", "/Contents", "/a/X.app/Contents"},
        {"/a/X.app//", "//Contents//", "/a/X.app/Contents"},
        {"/", "tmp", "/tmp"},
        {"", "tmp", "tmp"},
        {"/tmp", "", "/tmp"},
        {"rel", "x.y", "rel/x.y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ns::stringByAppendingPathComponent(c.path, c.component), c.expected)
            << c.path << " + " << c.component;
    }
}

TEST(PathTest, ExtensionIsTheTextAfterTheLastDotOfTheLastComponent) {
    // A trailing separator is ignored, a dot in a parent folder does not count, and a leading dot
    // does, so .hidden gives hidden.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/Orvane.app", "app"},
        {"/a/Orvane.app/", "app"},
        {"/a/x.tar.gz", "gz"},
        {"/a.app/tool", ""},
        {"/a/file.", ""},
        {"/a/.hidden", "hidden"},
        {"plain", ""},
        {"", ""},
        {"/", ""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(ns::pathExtension(path), expected) << path;
    }
}

}  // namespace
