// Describing screen capture for the session's display server.
#include "app/capture/ScreenSource.h"

#include <cstdlib>

namespace orvane::capture {

namespace {

// Turns the session's environment and monitor list into the entries a user can pick as a screen
// source. DisplaySession::fromEnvironment() reads the variables, with unset and empty treated
// alike, and kind() reduces them to one case for screenSources(). That function returns at least
// one entry in each case, so a screen that cannot be captured still appears, with its reason. Only
// the X11 case looks at the monitors, and x11grab() builds its inputs.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

CaptureInput x11grab(const std::string& display, const QRect* region, std::string displayName) {
    CaptureInput input{
        "x11grab", display, {{"framerate", "30"}, {"draw_mouse", "1"}}, std::move(displayName)};
    // Without a region no offset or size is passed on. A 1280x1024 monitor at (1920, 0) gives
    // grab_x "1920", grab_y "0" and video_size "1280x1024", placed ahead of the two common
    // options.
    if (region) {
        input.options.insert(input.options.begin(),
                             {{"grab_x", std::to_string(region->x())},
                              {"grab_y", std::to_string(region->y())},
                              {"video_size", std::to_string(region->width()) + "x" +
                                                 std::to_string(region->height())}});
    }
    return input;
}

ScreenSource unavailable(std::string why) {
    return {"screen", "Screen", std::nullopt, std::move(why)};
}

}  // namespace

DisplaySession DisplaySession::fromEnvironment() {
    return {environment("DISPLAY"), environment("WAYLAND_DISPLAY"),
            environment("XDG_SESSION_TYPE")};
}

DisplaySession::Kind DisplaySession::kind() const {
    // An explicit "x11" overrides WAYLAND_DISPLAY; if DISPLAY is then empty, the result is None.
    if (sessionType != "x11" && (!waylandDisplay.empty() || sessionType == "wayland"))
        return Kind::Wayland;
    return display.empty() ? Kind::None : Kind::X11;
}

std::vector<ScreenSource> screenSources(const DisplaySession& session,
                                        const std::vector<Monitor>& monitors,
                                        const std::string& portalProblem) {
    switch (session.kind()) {
        case DisplaySession::Kind::None:
            return {
                unavailable("there is no display to capture (neither DISPLAY nor WAYLAND_DISPLAY "
                            "is set)")};
        case DisplaySession::Kind::Wayland:
            if (!portalProblem.empty()) {
                return {
                    unavailable("on Wayland the screen is shared through the desktop's screen-cast "
                                "portal, and " +
                                portalProblem)};
            }
            return {{"screen",
                     "Screen",
                     CaptureInput{std::string(kScreenCastPortalFormat), "", {}, "Screen"},
                     {}}};
        case DisplaySession::Kind::X11:
            break;
    }
    std::vector<ScreenSource> sources;
    QRect all;
    for (const Monitor& monitor : monitors) {
        // Monitors without a real area are skipped. 1920x1080 at (0, 0) and 1280x1024 at (1920, 0)
        // unite to 3200x1080 at (0, 0).
        if (monitor.geometry.isValid()) all = all.united(monitor.geometry);
    }
    sources.push_back({"screen",
                       "Screen",
                       x11grab(session.display, all.isValid() ? &all : nullptr, "Screen"),
                       {}});
    // A lone monitor would only repeat the whole-screen entry.
    if (monitors.size() < 2) return sources;
    for (const Monitor& monitor : monitors) {
        if (!monitor.geometry.isValid()) continue;
        const std::string name = "Screen " + monitor.name;
        sources.push_back({"screen:" + monitor.name,
                           name,
                           x11grab(session.display, &monitor.geometry, name),
                           {}});
    }
    return sources;
}

}  // namespace orvane::capture
