// Bundles: where the main bundle of an executable lies, and what its Info.plist gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hostos/ns.h"
#include "ns/BundleLocation.h"

namespace {

namespace fs = std::filesystem;

// Checks which folder counts as the main bundle of an executable, and what a bundle reads from its
// Info.plist. The location cases are decided by the path's text, so the paths need not exist. The
// fixture keeps one X.app in a scratch folder, and each test writes Info.plist there before it
// opens the bundle, since the path stays the same and only the file changes.
TEST(BundleTest, MainBundleLocationFollowsTheExecutablesFolder) {
    struct Case {
        const char* executable;
        const char* bundle;
        bool isBundle;
    };
    // A bundle needs a named folder holding Contents, and the executable directly in MacOS,
    // Helpers, Resources or Library/LoginItems below it. Components must match whole, so xContents
    // does not count, and /Contents has no bundle folder above it.
    const Case cases[] = {
        {"/opt/Orvane.app/Contents/MacOS/extmanager", "/opt/Orvane.app", true},
        {"/opt/Orvane.app/Contents/Helpers/tool", "/opt/Orvane.app", true},
        {"/opt/Orvane.app/Contents/Resources/tool", "/opt/Orvane.app", true},
        {"/opt/Orvane.app/Contents/Library/LoginItems/tool", "/opt/Orvane.app", true},
        {"/opt/Plain.bundle/Contents/MacOS/tool", "/opt/Plain.bundle", true},
        // Anything else is the executable's own folder and no bundle.
        {"/opt/Orvane.app/Contents/tool", "/opt/Orvane.app/Contents", false},
        {"/opt/Orvane.app/tool", "/opt/Orvane.app", false},
        {"/opt/Orvane.app/Contents/MacOS/sub/tool", "/opt/Orvane.app/Contents/MacOS/sub", false},
        {"/opt/Orvane.app/Contents/Library/tool", "/opt/Orvane.app/Contents/Library", false},
        {"/opt/x/NotContents/MacOS/tool", "/opt/x/NotContents/MacOS", false},
        {"/opt/xContents/MacOS/tool", "/opt/xContents/MacOS", false},
        {"/Contents/MacOS/tool", "/Contents/MacOS", false},
        {"/usr/bin/tool", "/usr/bin", false},
        {"/tool", "/", false},
    };
    for (const auto& c : cases) {
        const auto location = ns::detail::bundleLocationForExecutable(c.executable);
        EXPECT_EQ(location.path, c.bundle) << c.executable;
        EXPECT_EQ(location.isBundle, c.isBundle) << c.executable;
    }
}

TEST(BundleTest, TestProgramOutsideAnyBundleHasNoIdentifier) {
    const auto& main = ns::Bundle::mainBundle();
    // The link gives the real path of the running test program, whatever way it was started, and
    // its folder is the expected result.
    EXPECT_EQ(main.bundlePath(), fs::read_symlink("/proc/self/exe").parent_path().string());
    EXPECT_FALSE(main.bundleIdentifier());
    EXPECT_TRUE(main.infoDictionary().entries.empty());
}

class BundleWithPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("ns-bundle-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "X.app/Contents");
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string writeInfo(const std::string& text) {
        // Replaces any earlier text, and the temporary stream is closed before the path is
        // returned, so the reader finds a complete file.
        std::ofstream(root_ / "X.app/Contents/Info.plist") << text;
        return (root_ / "X.app").string();
    }

    fs::path root_;
};

TEST_F(BundleWithPathTest, ReadsIdentifierAndEntries) {
    cf::Dictionary info;
    info.entries["CFBundleIdentifier"] = std::string("com.example.desktop");
    info.entries["CFBundleShortVersionString"] = std::string("1.2.3");
    info.entries["LSMinimumSystemVersion"] = std::int64_t{13};
    const auto bundle = ns::Bundle::bundleWithPath(writeInfo(ns::propertyListToXML(info)));
    EXPECT_EQ(bundle.bundleIdentifier(), "com.example.desktop");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"),
              cf::Value(std::string("1.2.3")));
    // A key that is absent gives an empty result, not an empty string.
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("CFBundleVersion"));
}

TEST_F(BundleWithPathTest, MissingMalformedOrMistypedInfoGivesNoIdentifier) {
    // The first text has a key without a value, the second is a valid list whose identifier has
    // the wrong type, and the third is not XML. All three must end the same way.
    const std::pair<const char*, std::string> cases[] = {
        {"malformed", "<plist><dict><key>CFBundleIdentifier</key></dict></plist>"},
        {"identifier is no string",
         "<plist><dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>"},
        {"not a plist at all", "CFBundleIdentifier = com.example.desktop"},
    };
    for (const auto& [what, text] : cases) {
        const auto bundle = ns::Bundle::bundleWithPath(writeInfo(text));
        EXPECT_FALSE(bundle.bundleIdentifier()) << what;
    }
    // Contents stays in place without its Info.plist, which must give an empty dictionary and not
    // a failure.
    fs::remove(root_ / "X.app/Contents/Info.plist");
    const auto bundle = ns::Bundle::bundleWithPath((root_ / "X.app").string());
    EXPECT_FALSE(bundle.bundleIdentifier());
    EXPECT_TRUE(bundle.infoDictionary().entries.empty());
}

}  // namespace
