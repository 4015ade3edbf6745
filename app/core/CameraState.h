// The camera's state in plain words, from what the tools said and what the platform shows.
#pragma once

#include <QMetaType>
#include <QString>
#include <optional>

namespace orvane::app {

// What the application knows; every member is set by whoever learns it (the platform probe, the
// tool runs, the streaming worker) and summary() turns it into words. A plain value, no thread.
struct CameraFacts {
    std::optional<bool> daemonAnswers;  // none before the first look
    bool cameraPublished = false;       // the platform lists the Orvane camera
    enum class Request { None, Installing, Removing };
    Request request = Request::None;
    bool approvalRequired = false;  // the running request waits for the person
    bool removalPending = false;    // deactivation completes once the camera's last client stops
    enum class Stream { Stopped, Starting, Live, Idle };
    Stream stream = Stream::Stopped;
    // The last stream attempt ended before the camera took this application as its writer, with
    // the camera service answering: another program has the camera's one writer place.
    bool writerPlaceTaken = false;
};

struct CameraSummary {
    enum class Status {
        Checking,
        ServiceNotRunning,
        NotInstalled,
        Installing,
        WaitingForApproval,
        Removing,
        RemovalPending,
        Busy,
        Ready,
        Streaming,
        ShowingIdlePicture,
    };
    Status status = Status::Checking;
    QString headline;  // a few words
    QString detail;    // what it means and what to do; may hold a command on a line of its own
    bool canInstall = false;
    bool canRemove = false;
    bool canStart = false;
    friend bool operator==(const CameraSummary&, const CameraSummary&) = default;
};

CameraSummary summarize(const CameraFacts& facts);

}  // namespace orvane::app

Q_DECLARE_METATYPE(orvane::app::CameraSummary)
