/*
 * Reduces the camera's facts to one status with its words, and to what the person may do now. The
 * first condition that holds decides, so the order of the branches ranks the facts. The three
 * permissions are worked out afterwards from the facts, not from the status. Nothing is kept
 * between calls, so equal facts give equal summaries.
 */
#include "app/core/CameraState.h"

#include "app/core/ErrorText.h"

namespace orvane::app {

CameraSummary summarize(const CameraFacts& f) {
    using Status = CameraSummary::Status;
    CameraSummary s;
    const auto set = [&](Status status, QString headline, QString detail) {
        s.status = status;
        s.headline = std::move(headline);
        s.detail = std::move(detail);
    };
    const bool idleRequest = f.request == CameraFacts::Request::None;
    // A request outranks all else: a stream still Live while one begins shows as installing or
    // removing. Next comes the service, as without its answer the other facts say little, and only
    // then the stream and the camera.
    if (f.request == CameraFacts::Request::Installing) {
        if (f.approvalRequired) {
            set(Status::WaitingForApproval, QStringLiteral("Waiting for approval"),
                approvalInstructions());
        } else {
            set(Status::Installing, QStringLiteral("Installing the camera…"), QString());
        }
    } else if (f.request == CameraFacts::Request::Removing) {
        set(Status::Removing, QStringLiteral("Removing the camera…"), QString());
    } else if (!f.daemonAnswers) {
        set(Status::Checking, QStringLiteral("Looking for the camera…"), QString());
    } else if (!*f.daemonAnswers) {
        set(Status::ServiceNotRunning, QStringLiteral("Camera service not running"),
            serviceInstructions());
    } else if (f.stream == CameraFacts::Stream::Live) {
        set(Status::Streaming, QStringLiteral("Streaming"),
            QStringLiteral("Programs that open “Orvane Camera” see your picture."));
    } else if (f.stream == CameraFacts::Stream::Idle) {
        set(Status::ShowingIdlePicture, QStringLiteral("Showing the stopped picture"),
            QStringLiteral("While stopped, the camera shows your chosen picture instead of black. "
                           "This application holds the camera's one picture source meanwhile."));
    } else if (f.removalPending && f.cameraPublished) {
        set(Status::RemovalPending, QStringLiteral("Removed; still in use"),
            QStringLiteral("The camera goes away once the programs reading it stop."));
    } else if (!f.cameraPublished) {
        set(Status::NotInstalled, QStringLiteral("Not installed"),
            QStringLiteral("Press Install to add “Orvane Camera” to this computer."));
    } else if (f.writerPlaceTaken && f.stream == CameraFacts::Stream::Stopped) {
        set(Status::Busy, QStringLiteral("In use by another program"),
            QStringLiteral("Another program is supplying the camera's pictures, or the camera is "
                           "unavailable. Close that program and press Start again."));
    } else if (f.stream == CameraFacts::Stream::Starting) {
        set(Status::Ready, QStringLiteral("Starting…"), QString());
    } else {
        set(Status::Ready, QStringLiteral("Installed, ready"),
            QStringLiteral("Press Start to send your picture to the camera."));
    }
    // No answer yet counts as not running, so while the status is Checking all three permissions
    // are false.
    const bool serviceUp = f.daemonAnswers.value_or(false);
    // Does not ask whether the camera is there, so installing over an existing one stays possible.
    s.canInstall = idleRequest && serviceUp;
    s.canRemove = idleRequest && serviceUp && f.cameraPublished;
    // Leaves out writerPlaceTaken, so Start still works when the status is Busy, as its text tells
    // the person to press it again.
    s.canStart = idleRequest && serviceUp && f.cameraPublished;
    return s;
}

}  // namespace orvane::app
