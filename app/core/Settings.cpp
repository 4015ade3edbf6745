/*
 * Keeps the application's choices under fixed keys of an INI file. There is no cache besides
 * QSettings: each getter reads from it and each setter writes to it, and QSettings brings the file
 * up to date later or on sync(). The getters put defaults in place of missing values, so callers
 * need not check.
 */
#include "app/core/Settings.h"

#include <algorithm>

namespace orvane::app {
namespace {

// The part before the slash becomes the section of the INI file. A changed key loses what users
// have saved under the old one.
const QString kSource = QStringLiteral("source/location");
const QString kFit = QStringLiteral("source/fit");
const QString kMirror = QStringLiteral("source/mirror");
const QString kFlip = QStringLiteral("source/flip");
const QString kTurns = QStringLiteral("source/quarterTurns");
const QString kIdleEnabled = QStringLiteral("stopped/showPicture");
const QString kIdlePicture = QStringLiteral("stopped/picture");

}  // namespace

Settings::Settings()
    : settings_(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Orvane"),
                QStringLiteral("Orvane Camera")) {}

Settings::Settings(const QString& iniPath) : settings_(iniPath, QSettings::IniFormat) {}

QString Settings::source() const {
    const QString source = settings_.value(kSource).toString();
    // An empty saved value counts as no choice, just like a missing one.
    return source.isEmpty() ? QStringLiteral("test-pattern") : source;
}

void Settings::setSource(const QString& source) {
    settings_.setValue(kSource, source);
}

PictureOptions Settings::pictureOptions() const {
    PictureOptions options;
    const QString fit = settings_.value(kFit).toString();
    // Any other word, "letterbox" included, leaves the fit that PictureOptions starts with.
    if (fit == QLatin1String("crop")) options.fit = PictureOptions::Fit::Crop;
    if (fit == QLatin1String("stretch")) options.fit = PictureOptions::Fit::Stretch;
    options.mirror = settings_.value(kMirror, false).toBool();
    options.flip = settings_.value(kFlip, false).toBool();
    // The second step is for negative values, whose remainder is negative in C++: -1 gives -1,
    // then 3, and 3 stays.
    options.quarterTurns = ((settings_.value(kTurns, 0).toInt() % 4) + 4) % 4;  // 7 turns are 3
    return options;
}

void Settings::setPictureOptions(const PictureOptions& options) {
    // These words have to match the ones pictureOptions() compares with.
    const char* fit = options.fit == PictureOptions::Fit::Crop      ? "crop"
                      : options.fit == PictureOptions::Fit::Stretch ? "stretch"
                                                                    : "letterbox";
    settings_.setValue(kFit, QString::fromLatin1(fit));
    settings_.setValue(kMirror, options.mirror);
    settings_.setValue(kFlip, options.flip);
    // Stored as given; the range 0 to 3 is restored when it is read.
    settings_.setValue(kTurns, options.quarterTurns);
}

bool Settings::idlePictureEnabled() const {
    return settings_.value(kIdleEnabled, false).toBool();
}

void Settings::setIdlePictureEnabled(bool enabled) {
    settings_.setValue(kIdleEnabled, enabled);
}

QString Settings::idlePicture() const {
    return settings_.value(kIdlePicture).toString();
}

void Settings::setIdlePicture(const QString& path) {
    // Only the path is stored, so the picture has to stay where it is.
    settings_.setValue(kIdlePicture, path);
}

}  // namespace orvane::app
