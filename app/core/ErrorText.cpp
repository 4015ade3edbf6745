/*
 * Turns the codes, reasons and exit statuses of the tools into sentences for the person at the
 * window. Two fixed tables hold the known codes; the lookups search them from the top and fall
 * back to a more general sentence, with the raw code where there is one, so that an unlisted
 * failure still tells something. The functions keep no state and can be called in any order.
 */
#include "app/core/ErrorText.h"

#include <array>
#include <utility>

#include "common/Identifiers.h"

namespace orvane::app {
namespace {

// Codes are compared whole and with case, so an entry must have the exact spelling that arrives.
// The array size has to follow the entries: too many do not compile, too few leave null pairs at
// the end for the lookup to walk over.
constexpr std::array<std::pair<const char*, const char*>, 7> kBridgeErrors{{
    {"CAMERA_IO_ERROR",
     "The camera is busy or unavailable: another program may be supplying its pictures, or the "
     "camera service could not be asked."},
    {"CAMERA_NOT_INSTALLED", "The camera is not installed. Press Install first."},
    {"CAMERA_QUEUE_MISSING",
     "The camera did not accept a picture source. Try again; if it keeps "
     "happening, install the camera again."},
    {"CAMERA_QUEUE_BUSY",
     "The camera was still busy with the previous picture, so streaming stopped."},
    {"CAMERA_CONSUMER_TIMEOUT",
     "The camera stopped taking pictures (it did not take one within half a second), so streaming "
     "stopped. The camera may have been removed or restarted."},
    {"INVALID_FRAME_HEADER",
     "The camera's bridge received a damaged picture from this application, so streaming stopped."},
    {"TRUNCATED_FRAME",
     "The camera's bridge received a picture cut short by this application, so streaming stopped."},
}};

// OSSystemExtensionErrorDomain's codes (hostos/sysext.h).
constexpr std::array<std::pair<int, const char*>, 13> kManagerErrors{{
    {1,
     "The camera service could not carry out the request: it may not be running, or it "
     "stopped while working on it."},
    {2,
     "This copy of Orvane Camera is not allowed to install the camera (its signature is "
     "missing, invalid or lacks the installation right). Reinstall the application."},
    {3, "Orvane Camera must run from its application folder to install the camera."},
    {4, "The camera is not installed, or this application does not contain it."},
    {5,
     "The camera inside this application is damaged (its description has no identifier). "
     "Reinstall the application."},
    {6, "Another camera extension uses the same identifier."},
    {7, "The system does not know this kind of extension."},
    {8,
     "The camera's signature is not valid or not trusted, so the system refused it. "
     "Reinstall the application, or check that the system trusts its signer."},
    {9,
     "The camera inside this application failed the system's checks. Reinstall the "
     "application."},
    {10, "The system's policy forbids this: the camera was installed by another application."},
    {11, "The request was cancelled."},
    {12, "A newer request to install the camera took the place of this one."},
    {13, "The system needs authorisation for this."},
}};

}  // namespace

// A code that is not in the table is quoted as it came, so the person can still pass it on.
QString bridgeErrorText(const QString& code) {
    for (const auto& [name, text] : kBridgeErrors) {
        if (code == QLatin1String(name)) return QString::fromUtf8(text);
    }
    return QStringLiteral("The camera's bridge stopped with an unexpected error: %1").arg(code);
}

// Goes from the most specific cause to the least: the named reason, which wins even when a code is
// present, then a listed code, then any other code with its domain, then no code at all.
QString managerFailureText(const ManagerLine& line) {
    if (line.reason == QLatin1String("invalid-containing-app")) {
        return QStringLiteral(
            "This copy of Orvane Camera is incomplete or was moved out of its application folder, "
            "so it cannot install the camera. Reinstall the application.");
    }
    // The table's numbers hold in this domain only. Code 11 here gives "The request was
    // cancelled."; code 11 of another domain gets the general sentence below, and so does a code
    // such as 99 that the table lacks.
    if (line.code && line.domain == QLatin1String("OSSystemExtensionErrorDomain")) {
        for (const auto& [code, text] : kManagerErrors) {
            if (*line.code == code) return QString::fromUtf8(text);
        }
    }
    if (line.code) {
        // The domain is inserted last, so a percent sign in it is not taken for a placeholder.
        return QStringLiteral("The system refused the request (error %1 in %2).")
            .arg(*line.code)
            .arg(line.domain.isEmpty() ? QStringLiteral("an unnamed domain") : line.domain);
    }
    return QStringLiteral("The request failed for a reason the system did not give.");
}

QString toolEndText(const QString& tool, int exitCode, bool crashed) {
    // Tested first, so that exitCode is not read for a tool that crashed.
    if (crashed) return QStringLiteral("%1 stopped unexpectedly.").arg(tool);
    if (exitCode == 64) {
        return QStringLiteral(
                   "%1 did not understand its command line; this copy of Orvane Camera "
                   "does not match its tools. Reinstall the application.")
            .arg(tool);
    }
    if (exitCode == 127) {
        return QStringLiteral("%1 could not be started; reinstall the application.").arg(tool);
    }
    return QStringLiteral("%1 ended (status %2) without saying why.").arg(tool).arg(exitCode);
}

QString approvalInstructions() {
    // The identifier is passed with its length, so it needs no terminating zero.
    return QStringLiteral(
               "The system is waiting for you to allow the camera. Allow it in the approval prompt "
               "when "
               "the system shows one, or run this command in a terminal:\n"
               "hostos-approve --wait %1")
        .arg(QLatin1String(orvane::kExtensionIdentifier.data(),
                           qsizetype(orvane::kExtensionIdentifier.size())));
}

QString serviceInstructions() {
    return QStringLiteral(
        "The camera service (hostosd) is not running. Start it with:\n"
        "systemctl --user start hostosd");
}

}  // namespace orvane::app
