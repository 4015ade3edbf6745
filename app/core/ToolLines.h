// The JSON lines of feedbridge and extmanager, read as unordered objects.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>

namespace orvane::app {

// One line of `feedbridge status` or `feedbridge stream`.
struct BridgeLine {
    enum class Kind { Status, Ready, Ack, Error, Unknown };
    Kind kind = Kind::Unknown;
    bool installed = false;  // Status
    bool writable = false;   // Status
    std::uint64_t ack = 0;   // Ack: the frame's sequence (the full 64 bits)
    QString error;           // Error: the code, or another exception's own text
};

// One line of `extmanager activate|deactivate|inspect`.
struct ManagerLine {
    enum class Kind { ApprovalRequired, Completed, RebootRequired, Failed, Inspect, Unknown };
    Kind kind = Kind::Unknown;
    // Failed: the service's code and domain, or the refusal's reason ("invalid-containing-app").
    std::optional<std::int64_t> code;
    QString domain;
    QString reason;
    // Inspect.
    QString containingApp;
    QString version;
    bool applicationBundle = false;
    bool extensionEmbedded = false;
};

// Anything that is no JSON object, or an object the tool never writes, is Unknown.
BridgeLine parseBridgeLine(QByteArrayView line);
ManagerLine parseManagerLine(QByteArrayView line);

}  // namespace orvane::app
