// The application's command line, read before any display is opened.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace orvane::app {

struct CommandLine {
    std::optional<QString> source;  // "test-pattern", a file, "camera:NAME", "screen"
    bool start = false;
    bool hidden = false;
    bool help = false;
    bool version = false;
    QString error;  // a wrong command line, in words; empty when right
};

// `arguments` without the program name. Options: --source VALUE (or --source=VALUE), --start,
// --hidden, --help (-h), --version.
CommandLine parseCommandLine(const QStringList& arguments);
// The usage text --help prints.
QString usageText();
// The arguments again, for passing them to the instance already running.
QStringList toArguments(const CommandLine& line);

}  // namespace orvane::app
