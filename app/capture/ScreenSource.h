// The screen as a source: whether this desktop session lets libav capture it, and how to open the
// whole screen or one monitor of it.
#pragma once

#include <QRect>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/CaptureInput.h"

namespace orvane::capture {

// What the session's environment says about its display.
struct DisplaySession {
    std::string display;         // DISPLAY
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string sessionType;     // XDG_SESSION_TYPE

    static DisplaySession fromEnvironment();

    enum class Kind { None, X11, Wayland };
    // Wayland when WAYLAND_DISPLAY is set or the session says "wayland", unless it says "x11"; X11
    // when DISPLAY is set otherwise; None without either. An X display inside a Wayland session
    // shows only the programs that run under it, so such a session counts as Wayland.
    Kind kind() const;
};

// One monitor, in the X screen's own pixels (Qt's geometry times the device pixel ratio).
struct Monitor {
    std::string name;  // as the windowing system calls it ("HDMI-1")
    QRect geometry;
};

// Not libav's: the screen-cast portal picks the monitor (ScreenCastPortal, then
// PipeWireStream::openRemote on the remote and node it hands out).
inline constexpr std::string_view kScreenCastPortalFormat = "screencast-portal";

struct ScreenSource {
    std::string key;  // "screen" for all monitors together, "screen:<monitor name>" for one
    std::string displayName;
    std::optional<CaptureInput> input;  // none when the screen cannot be captured here
    std::string unavailable;            // why not, in words, when input is none

    bool available() const { return input.has_value(); }
    friend bool operator==(const ScreenSource&, const ScreenSource&) = default;
};

// The screen sources of `session`. On X11: first the whole screen (the box around every monitor),
// then, when there are several, each monitor, opened with libav's "x11grab" at 30 fps with the
// pointer drawn, at the region's offset and size (with no monitors given, the whole screen as the X
// server sizes it). On Wayland: one entry, "screen", in kScreenCastPortalFormat when
// `portalProblem` is empty (ScreenCastPortal::unavailableReason, asked only for Wayland), else
// saying why not. Without a display: one entry saying so.
std::vector<ScreenSource> screenSources(const DisplaySession& session,
                                        const std::vector<Monitor>& monitors,
                                        const std::string& portalProblem);

}  // namespace orvane::capture
