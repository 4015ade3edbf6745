/*
 * Plays a file or a live device as a PictureSource, one picture per call of next(). open() and
 * openLive() build different settings and share start(), which decodes the first picture into
 * first_ so that an unreadable input fails before a source is handed out. The first next() copies
 * that picture; later ones let the decoder write straight into the caller's buffer. A failure is
 * final: after fail() sets failed_, next() and seek() return false.
 */
#include "app/core/FilePictureSource.h"

#include <QFileInfo>
#include <mutex>

#if defined(ORVANE_HAVE_AVDEVICE)
extern "C" {
#include <libavdevice/avdevice.h>
}
#endif

#include "common/Geometry.h"

namespace orvane::app {

frames::Framing toFraming(const PictureOptions& options) {
    frames::Framing framing;
    // There is no default case: a new Fit value without a case here would leave framing.fit as
    // Framing sets it up.
    switch (options.fit) {
        case PictureOptions::Fit::Letterbox:
            framing.fit = frames::FitMode::Letterbox;
            break;
        case PictureOptions::Fit::Crop:
            framing.fit = frames::FitMode::Crop;
            break;
        case PictureOptions::Fit::Stretch:
            framing.fit = frames::FitMode::Stretch;
            break;
    }
    framing.orientation = {options.quarterTurns, options.mirror, options.flip};
    return framing;
}

namespace {

frames::DecodedSettings settingsFor(frames::InputSource input, const PictureOptions& options,
                                    bool loop) {
    frames::DecodedSettings settings;
    settings.inputs = {std::move(input)};
    settings.framing = toFraming(options);
    settings.loop = loop;
    return settings;
}

}  // namespace

// path_ is copied out of settings before source_ moves from it. This holds because members are
// initialised in the order the class declares them, so path_ must stay declared ahead of source_.
FilePictureSource::FilePictureSource(frames::DecodedSettings settings, QString name, bool live)
    : path_(QString::fromStdString(settings.inputs.front().location)),
      name_(std::move(name)),
      live_(live),
      source_(std::move(settings)),
      first_(orvane::kFrameBytes) {}

std::unique_ptr<FilePictureSource> FilePictureSource::open(const QString& path,
                                                           const PictureOptions& options,
                                                           QString* error) {
    return start(std::unique_ptr<FilePictureSource>(
                     new FilePictureSource(settingsFor({path.toStdString(), {}, {}}, options, true),
                                           QFileInfo(path).fileName(), false)),
                 error);
}

std::unique_ptr<FilePictureSource> FilePictureSource::openLive(const frames::InputSource& input,
                                                               const QString& name,
                                                               const PictureOptions& options,
                                                               QString* error) {
#if defined(ORVANE_HAVE_AVDEVICE)
    // Cameras and screens are libavdevice's input formats, known once registered.
    static std::once_flag devices;
    std::call_once(devices, [] { avdevice_register_all(); });
#endif
    return start(std::unique_ptr<FilePictureSource>(
                     new FilePictureSource(settingsFor(input, options, false), name, true)),
                 error);
}

std::unique_ptr<FilePictureSource> FilePictureSource::start(
    std::unique_ptr<FilePictureSource> source, QString* error) {
    if (source->source_.next(source->first_) != frames::FrameSource::Result::Picture) {
        // The sentence is copied to the caller before the return destroys the source that holds
        // it. error must point to a string; it is written on failure only.
        source->fail(true);
        *error = source->error_;
        return nullptr;
    }
    return source;
}

void FilePictureSource::fail(bool opening) {
    failed_ = true;
    QString why = QString::fromStdString(source_.error());
    // The library's message starts with the input's name, which the sentence gives already.
    const QString prefix = path_ + QStringLiteral(": ");
    // With the path "/tmp/a.mp4", the message "/tmp/a.mp4: Invalid data" is cut to "Invalid data".
    if (why.startsWith(prefix)) why = why.mid(prefix.size());
    // Without an error text the brackets in the sentences below would be empty.
    if (why.isEmpty()) why = QStringLiteral("it ended");
    if (live_) {
        error_ = opening ? QStringLiteral("“%1” cannot be opened (%2).").arg(name_, why)
                         : QStringLiteral("“%1” went away or stopped sending pictures (%2).")
                               .arg(name_, why);
    } else {
        error_ = opening ? QStringLiteral(
                               "“%1” is neither a picture nor a video this application "
                               "can read (%2).")
                               .arg(name_, why)
                         : QStringLiteral("“%1” is damaged or cut short (%2).").arg(name_, why);
    }
}

bool FilePictureSource::next(std::span<std::uint8_t> picture) {
    if (failed_) return false;
    if (!first_.empty()) {
        // Its one copy; the decoder paints every picture after it into `picture` itself.
        std::copy(first_.begin(), first_.end(), picture.begin());
        // Swapping with an empty vector frees the 3,686,400 bytes (1280 x 720 x 4) that clear()
        // would keep reserved, and leaves first_ empty, which marks it as shown.
        std::vector<std::uint8_t>().swap(first_);
        // The decoder last painted into first_, whose memory is gone, so it must not count on what
        // that buffer held.
        source_.invalidate();
        return true;
    }
    if (source_.next(picture) != frames::FrameSource::Result::Picture) {
        fail(false);
        return false;
    }
    return true;
}

}  // namespace orvane::app

namespace orvane::app {

std::optional<std::int64_t> FilePictureSource::positionMicroseconds() const {
    // A live input and a steady picture have no timeline to report.
    if (live_ || still()) return std::nullopt;
    return source_.positionMicroseconds();
}

std::optional<std::int64_t> FilePictureSource::durationMicroseconds() const {
    if (live_ || still()) return std::nullopt;
    return source_.durationMicroseconds();
}

bool FilePictureSource::seek(std::int64_t microseconds) {
    // The tests run left to right, so the decoder is not asked to move a live input or a failed
    // one.
    return !live_ && !failed_ && source_.seek(microseconds);
}

}  // namespace orvane::app
