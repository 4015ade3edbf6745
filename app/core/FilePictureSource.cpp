#include "app/core/FilePictureSource.h"

#include <QFileInfo>

#include "common/Geometry.h"

namespace orvane::app {

frames::Framing toFraming(const PictureOptions& options) {
    frames::Framing framing;
    switch (options.fit) {
        case PictureOptions::Fit::Letterbox: framing.fit = frames::FitMode::Letterbox; break;
        case PictureOptions::Fit::Crop: framing.fit = frames::FitMode::Crop; break;
        case PictureOptions::Fit::Stretch: framing.fit = frames::FitMode::Stretch; break;
    }
    framing.orientation = {options.quarterTurns, options.mirror, options.flip};
    return framing;
}

namespace {

frames::DecodedSettings settingsFor(const QString& path, const PictureOptions& options) {
    frames::DecodedSettings settings;
    settings.inputs = {{path.toStdString(), {}, {}}};
    settings.framing = toFraming(options);
    settings.loop = true;
    return settings;
}

}  // namespace

FilePictureSource::FilePictureSource(const QString& path, const PictureOptions& options)
    : path_(path), source_(settingsFor(path, options)), picture_(orvane::FrameBytes) {}

std::unique_ptr<FilePictureSource> FilePictureSource::open(const QString& path,
                                                           const PictureOptions& options,
                                                           QString* error) {
    std::unique_ptr<FilePictureSource> source(new FilePictureSource(path, options));
    if (source->source_.next(source->picture_) != frames::FrameSource::Result::Picture) {
        source->fail(true);
        *error = source->error_;
        return nullptr;
    }
    source->firstPending_ = true;
    return source;
}

void FilePictureSource::fail(bool opening) {
    failed_ = true;
    QString why = QString::fromStdString(source_.error());
    // The library's message starts with the input's name, which the sentence gives already.
    const QString prefix = path_ + QStringLiteral(": ");
    if (why.startsWith(prefix)) why = why.mid(prefix.size());
    if (why.isEmpty()) why = QStringLiteral("it ended");
    const QString name = QFileInfo(path_).fileName();
    error_ = opening ? QStringLiteral("“%1” is neither a picture nor a video this application can "
                                      "read (%2).")
                           .arg(name, why)
                     : QStringLiteral("“%1” is damaged or cut short (%2).").arg(name, why);
}

std::span<const std::uint8_t> FilePictureSource::next() {
    if (failed_) return {};
    if (std::exchange(firstPending_, false)) return picture_;
    if (source_.next(picture_) != frames::FrameSource::Result::Picture) {
        fail(false);
        return {};
    }
    return picture_;
}

}  // namespace orvane::app
