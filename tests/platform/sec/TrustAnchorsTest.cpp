// Where the platform looks for its trust anchors.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "SigningWorld.h"
#include "sec/TrustAnchors.h"

namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(TrustAnchors, DirectoryFollowsTheSettings) {
    const std::string accountHome = ::getpwuid(::geteuid())->pw_dir;
    struct Case {
        const char* anchors;
        const char* xdg;
        const char* home;
        std::string expected;
    } const cases[] = {
        {"/a/b", "/x", "/h", "/a/b"},
        {"", "/x", "/h", "/x/hostos/trust-anchors"},
        {nullptr, nullptr, "/h", "/h/.config/hostos/trust-anchors"},
        {nullptr, "", "/h", "/h/.config/hostos/trust-anchors"},
        {nullptr, nullptr, nullptr, accountHome + "/.config/hostos/trust-anchors"},
    };
    for (const auto& c : cases) {
        ScopedEnv a("HOSTOS_TRUST_ANCHORS", c.anchors), x("XDG_CONFIG_HOME", c.xdg),
            h("HOME", c.home);
        EXPECT_EQ(hostos::signing::trustAnchorsDirectory(), c.expected) << c.expected;
    }
}

TEST(TrustAnchors, TheUsersAndTheSystemsFoldersUnlessOneIsNamed) {
    ScopedEnv x("XDG_CONFIG_HOME", "/x"), s("HOSTOS_SYSTEM_TRUST_ANCHORS", "/s");
    {
        ScopedEnv a("HOSTOS_TRUST_ANCHORS", "/a");
        EXPECT_EQ(hostos::signing::trustAnchorDirectories(), std::vector<std::string>{"/a"});
    }
    ScopedEnv a("HOSTOS_TRUST_ANCHORS", nullptr);
    EXPECT_EQ(hostos::signing::trustAnchorDirectories(),
              (std::vector<std::string>{"/x/hostos/trust-anchors", "/s"}));
    ScopedEnv unset("HOSTOS_SYSTEM_TRUST_ANCHORS", "");
    const auto dirs = hostos::signing::trustAnchorDirectories();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_TRUE(dirs[1].starts_with("/") && dirs[1].ends_with("/share/hostos/trust-anchors"))
        << dirs[1];
}

// What lies in the system's folder counts only when nobody but root (or this user) could have put
// it there; the user's own folder is the user's business.
TEST(TrustAnchors, SystemFolderTrustsOnlyWhatOnlyItsOwnerCouldWrite) {
    namespace fs = std::filesystem;
    const auto& world = signingtest::SigningWorld::get();
    signingtest::TempDir dir;
    const fs::path system = dir / "system";
    fs::create_directories(system);
    fs::permissions(system, fs::perms(0755));
    fs::path anchor;
    for (const auto& entry : fs::directory_iterator(world.anchors())) {
        anchor = system / entry.path().filename();
        fs::copy_file(entry.path(), anchor);
    }
    ASSERT_FALSE(anchor.empty());
    fs::permissions(anchor, fs::perms(0644));
    ScopedEnv s("HOSTOS_SYSTEM_TRUST_ANCHORS", system.c_str());
    const std::vector<std::string> both = {dir / "user", system};
    EXPECT_EQ(hostos::signing::countTrustAnchors(both), 1u);

    fs::permissions(anchor, fs::perms(0664));
    EXPECT_EQ(hostos::signing::countTrustAnchors(both), 0u);
    // The same file in the user's folder counts.
    EXPECT_EQ(hostos::signing::countTrustAnchors({system.string() + "/."}), 1u);
    fs::permissions(anchor, fs::perms(0644));
    fs::permissions(system, fs::perms(0757));
    EXPECT_EQ(hostos::signing::countTrustAnchors(both), 0u);
    fs::permissions(system, fs::perms(0755));
    // A link in it is not followed.
    fs::rename(anchor, dir / "elsewhere.pem");
    fs::create_symlink(dir / "elsewhere.pem", anchor);
    EXPECT_EQ(hostos::signing::countTrustAnchors(both), 0u);
}

// An anchor folder changed within the coarse clock's current tick may change again without its
// times showing it: the anchors read then are not kept, and every check reads them afresh.
TEST(TrustAnchors, WhatChangedWithinTheCurrentTickIsReadAtEveryCheck) {
    namespace fs = std::filesystem;
    const auto& world = signingtest::SigningWorld::get();
    signingtest::TempDir dir;
    const fs::path anchors = dir / "anchors";
    fs::create_directories(anchors);
    fs::path anchor;
    for (const auto& entry : fs::directory_iterator(world.anchors())) {
        anchor = anchors / entry.path().filename();
        fs::copy_file(entry.path(), anchor);
    }
    ASSERT_FALSE(anchor.empty());
    ScopedEnv named("HOSTOS_TRUST_ANCHORS", anchors.c_str());
    const auto same = [] {
        const auto first = hostos::signing::currentTrustAnchors();
        const auto second = hostos::signing::currentTrustAnchors();
        return first && first.get() == second.get();
    };
    {
        signingtest::HeldTick tick(anchor);
        EXPECT_FALSE(same()) << "anchors read within the tick of their change were kept";
    }
    signingtest::letSettle(anchor);
    EXPECT_TRUE(same()) << "settled anchors are read once";
}

}  // namespace
