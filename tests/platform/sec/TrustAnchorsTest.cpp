// Where the platform looks for its trust anchors.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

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

}  // namespace
