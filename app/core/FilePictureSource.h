// A picture or video file (anything libav* decodes) through the frame library's decoded source:
// fitted and turned into the frame, converted to 30 pictures per second by presentation time; a
// file with one picture is held as a steady picture, a video plays again from its start.
#pragma once

#include <QMetaType>
#include <QString>
#include <memory>
#include <vector>

#include "app/core/PictureSource.h"
#include "frames/DecodedSource.h"

namespace orvane::app {

struct PictureOptions {
    enum class Fit { Letterbox, Crop, Stretch };
    Fit fit = Fit::Letterbox;
    int quarterTurns = 0;  // clockwise, 0 to 3
    bool mirror = false;   // left and right swapped
    bool flip = false;     // upside down
    friend bool operator==(const PictureOptions&, const PictureOptions&) = default;
};

frames::Framing toFraming(const PictureOptions& options);

// One thread.
class FilePictureSource final : public PictureSource {
  public:
    // Opens the file and decodes its first picture, so that a file that is neither picture nor
    // video fails here, with `error` in words.
    static std::unique_ptr<FilePictureSource> open(const QString& path,
                                                   const PictureOptions& options, QString* error);
    // A live input (another camera, the screen) that libav opens: `format` and `options` as
    // libavformat takes them; `name` is what the person sees. It plays once: a device that goes
    // away fails, with words.
    static std::unique_ptr<FilePictureSource> openLive(const frames::InputSource& input,
                                                       const QString& name,
                                                       const PictureOptions& options,
                                                       QString* error);
    bool next(std::span<std::uint8_t> picture) override;
    void invalidate() override { source_.invalidate(); }
    QString error() const override { return error_; }
    bool still() const { return source_.holdingStill(); }
    std::optional<std::int64_t> positionMicroseconds() const override;
    std::optional<std::int64_t> durationMicroseconds() const override;
    bool seek(std::int64_t microseconds) override;

  private:
    FilePictureSource(frames::DecodedSettings settings, QString name, bool live);
    static std::unique_ptr<FilePictureSource> start(std::unique_ptr<FilePictureSource> source,
                                                    QString* error);
    void fail(bool opening);

    QString path_;  // the location the library's messages begin with
    QString name_;
    bool live_ = false;
    frames::DecodedSource source_;
    std::vector<std::uint8_t> first_;  // decoded at open, the first tick's; empty once shown
    bool failed_ = false;
    QString error_;
};

}  // namespace orvane::app

Q_DECLARE_METATYPE(orvane::app::PictureOptions)
