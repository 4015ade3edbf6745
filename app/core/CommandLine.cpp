/*
 * Turns the program's arguments into a CommandLine value, and such a value back into arguments.
 * Parsing runs left to right and stops at the first argument it cannot use, with the reason in
 * error; fields set before that keep their values, so look at error first. toArguments() writes
 * the source, start and hidden options in a spelling parseCommandLine() reads back.
 */
#include "app/core/CommandLine.h"

namespace orvane::app {

CommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--start")) {
            line.start = true;
        } else if (a == QLatin1String("--hidden")) {
            line.hidden = true;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            line.help = true;
        } else if (a == QLatin1String("--version")) {
            line.version = true;
        } else if (a == QLatin1String("--source") || a.startsWith(QLatin1String("--source="))) {
            QString value;
            // "--source" alone has 8 characters, so a longer match has its equals sign at index 8
            // and its value from index 9: "--source=screen" gives "screen", and "--source=" gives
            // an empty value, refused below.
            if (a.size() > 8) {
                value = a.mid(9);
            } else if (i + 1 < arguments.size()) {
                // Moving i on here keeps the loop from reading the value as an option.
                value = arguments[++i];
            }
            if (value.isEmpty()) {
                line.error = QStringLiteral("--source needs a value");
                return line;
            }
            line.source = value;
        } else {
            line.error = QStringLiteral("unknown argument: %1").arg(a);
            return line;
        }
    }
    return line;
}

QString usageText() {
    return QStringLiteral(
        "Usage: orvane-camera [--source test-pattern|FILE|camera:NAME|screen] [--start] "
        "[--hidden]\n"
        "                     [--help] [--version]\n"
        "\n"
        "The Orvane Camera application: installs the camera and sends it a picture.\n"
        "\n"
        "  --source SOURCE  what to show: the test picture, a picture or video file, another\n"
        "                   camera by name, or the screen\n"
        "  --start          start streaming at once (the camera must be installed)\n"
        "  --hidden         start without showing the window\n"
        "  --help           show this text\n"
        "  --version        show the version\n"
        "\n"
        "A second start passes its arguments to the running application and brings it to front.\n");
}

QStringList toArguments(const CommandLine& line) {
    QStringList out;
    // Two list items, so a value with spaces needs no quoting.
    if (line.source) out << QStringLiteral("--source") << *line.source;
    if (line.start) out << QStringLiteral("--start");
    if (line.hidden) out << QStringLiteral("--hidden");
    return out;
}

}  // namespace orvane::app
