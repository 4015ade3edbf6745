// A picture or video file (anything libav* decodes), fitted into the frame and converted to
// 30 pictures per second by presentation time. A file with one picture is held as a steady
// picture; a video plays again from its start when it ends.
#pragma once

#include <QMetaType>
#include <QString>
#include <memory>
#include <vector>

#include "app/core/PictureSource.h"
#include "contrib/framewriter/FrameRateConverter.h"
#include "contrib/framewriter/LibAv.h"
#include "contrib/framewriter/PictureFitter.h"
#include "contrib/framewriter/VideoInput.h"

namespace orvane::app {

struct PictureOptions {
    enum class Fit { Letterbox, Crop, Stretch };
    Fit fit = Fit::Letterbox;
    bool mirror = false;  // left and right swapped
    bool flip = false;    // upside down
    friend bool operator==(const PictureOptions&, const PictureOptions&) = default;
};

// One thread.
class FilePictureSource final : public PictureSource {
  public:
    // Opens the file and decodes its first picture, so that a file that is neither picture nor
    // video fails here with `error` in words.
    static std::unique_ptr<FilePictureSource> open(const QString& path,
                                                   const PictureOptions& options, QString* error);
    std::span<const std::uint8_t> next() override;
    QString error() const override { return error_; }
    bool still() const { return still_; }

  private:
    FilePictureSource(QString path, const PictureOptions& options);
    bool openInput();
    // Decodes until the held picture has a tick to show; false on failure (error_ set).
    bool fill();
    bool fitHeld();
    void fail(const QString& why);

    QString path_;
    PictureOptions options_;
    std::unique_ptr<framewriter::VideoInput> input_;
    framewriter::PictureFitter fitter_;
    framewriter::FrameRateConverter converter_;
    framewriter::av::Frame held_, incoming_;
    bool heldFitted_ = false;
    std::vector<std::uint8_t> picture_;
    std::int64_t repeats_ = 0;   // ticks left for the held picture
    std::int64_t offset_ = 0;    // ticks of the plays before this one
    std::optional<std::int64_t> origin_;
    std::int64_t endTick_ = 0;
    std::int64_t lastPts_ = 0, lastDuration_ = 0;
    std::uint64_t plays_ = 0;
    bool still_ = false;
    bool failed_ = false;
    QString error_;
};

}  // namespace orvane::app

Q_DECLARE_METATYPE(orvane::app::PictureOptions)
