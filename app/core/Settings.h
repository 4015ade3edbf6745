// What the application remembers between runs, over QSettings.
#pragma once

#include <QSettings>
#include <QString>

#include "app/core/FilePictureSource.h"

namespace orvane::app {

// The last source, how it is fitted and turned, and the picture shown while stopped. Values that
// cannot be read come back as their defaults. The thread that uses it, one at a time.
class Settings {
  public:
    // The application's own settings file (organisation "Orvane", application "Orvane Camera").
    Settings();
    // A settings file of the caller's, for tests.
    explicit Settings(const QString& iniPath);

    // "test-pattern", a file's path, "camera:NAME" or "screen".
    QString source() const;
    void setSource(const QString& source);
    PictureOptions pictureOptions() const;
    void setPictureOptions(const PictureOptions& options);
    bool idlePictureEnabled() const;
    void setIdlePictureEnabled(bool enabled);
    // Empty: the "camera paused" card.
    QString idlePicture() const;
    void setIdlePicture(const QString& path);

    void sync() { settings_.sync(); }

  private:
    QSettings settings_;
};

}  // namespace orvane::app
