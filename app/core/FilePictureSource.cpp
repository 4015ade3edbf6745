#include "app/core/FilePictureSource.h"

#include <QFileInfo>
#include <algorithm>

#include "common/Geometry.h"

namespace orvane::app {
namespace {

framewriter::FitMode fitMode(PictureOptions::Fit fit) {
    switch (fit) {
        case PictureOptions::Fit::Crop: return framewriter::FitMode::Crop;
        case PictureOptions::Fit::Stretch: return framewriter::FitMode::Stretch;
        case PictureOptions::Fit::Letterbox: break;
    }
    return framewriter::FitMode::Letterbox;
}

constexpr AVRational kTick{1, 30};

// Mirrors and flips a frame in place.
void orient(std::span<std::uint8_t> frame, bool mirror, bool flip) {
    auto* pixels = reinterpret_cast<std::uint32_t*>(frame.data());
    if (mirror) {
        for (std::uint32_t y = 0; y < orvane::FrameHeight; ++y) {
            std::reverse(pixels + y * orvane::FrameWidth, pixels + (y + 1) * orvane::FrameWidth);
        }
    }
    if (flip) {
        for (std::uint32_t y = 0; y < orvane::FrameHeight / 2; ++y) {
            std::swap_ranges(pixels + y * orvane::FrameWidth, pixels + (y + 1) * orvane::FrameWidth,
                             pixels + (orvane::FrameHeight - 1 - y) * orvane::FrameWidth);
        }
    }
}

}  // namespace

FilePictureSource::FilePictureSource(QString path, const PictureOptions& options)
    : path_(std::move(path)),
      options_(options),
      fitter_(fitMode(options.fit)),
      held_(av_frame_alloc()),
      incoming_(av_frame_alloc()),
      picture_(orvane::FrameBytes) {}

std::unique_ptr<FilePictureSource> FilePictureSource::open(const QString& path,
                                                           const PictureOptions& options,
                                                           QString* error) {
    std::unique_ptr<FilePictureSource> source(new FilePictureSource(path, options));
    if (!source->held_ || !source->incoming_) {
        *error = QStringLiteral("Out of memory.");
        return nullptr;
    }
    if (!source->openInput() || source->next().empty()) {
        *error = source->error_;
        return nullptr;
    }
    // The first picture is shown again at the first tick the caller asks for.
    ++source->repeats_;
    return source;
}

bool FilePictureSource::openInput() {
    std::string why;
    input_ = framewriter::VideoInput::open({path_.toStdString(), {}, {}}, &why);
    if (!input_) {
        fail(QStringLiteral("“%1” is neither a picture nor a video this application can read (%2).")
                 .arg(QFileInfo(path_).fileName(), QString::fromStdString(why)));
        return false;
    }
    origin_.reset();
    endTick_ = 0;
    return true;
}

void FilePictureSource::fail(const QString& why) {
    failed_ = true;
    error_ = why;
    input_.reset();
}

bool FilePictureSource::fitHeld() {
    std::string why;
    if (!fitter_.fit(*held_, picture_, &why)) {
        fail(QStringLiteral("A picture of “%1” cannot be converted (%2).")
                 .arg(QFileInfo(path_).fileName(), QString::fromStdString(why)));
        return false;
    }
    orient(picture_, options_.mirror, options_.flip);
    heldFitted_ = true;
    return true;
}

bool FilePictureSource::fill() {
    const auto result = input_->next(incoming_.get());
    if (result == framewriter::VideoInput::Result::Failed) {
        fail(QStringLiteral("“%1” is damaged or cut short (%2).")
                 .arg(QFileInfo(path_).fileName(), QString::fromStdString(input_->error())));
        return false;
    }
    const AVRational base = input_->timeBase();
    const auto toTicks = [&](std::int64_t t) {
        return av_rescale_q_rnd(t, base, kTick, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    };
    if (result == framewriter::VideoInput::Result::End) {
        if (input_->pictures() == 0) {
            fail(QStringLiteral("“%1” holds no picture.").arg(QFileInfo(path_).fileName()));
            return false;
        }
        if (plays_ == 0 && input_->pictures() == 1) {
            // A still picture: held for as long as it is chosen.
            still_ = true;
            input_.reset();
            if (!heldFitted_ && !fitHeld()) return false;
            repeats_ = 1;
            return true;
        }
        repeats_ = converter_.finish(offset_ + endTick_);
        if (repeats_ > 0 && !heldFitted_ && !fitHeld()) return false;
        if (converter_.nextTick() == offset_) {
            fail(QStringLiteral("“%1” shows nothing.").arg(QFileInfo(path_).fileName()));
            return false;
        }
        ++plays_;
        offset_ = converter_.nextTick();
        return openInput();
    }
    std::int64_t pts = incoming_->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = lastPts_ + lastDuration_;
    std::int64_t duration = framewriter::frameDuration(*incoming_);
    if (duration == 0) duration = input_->nominalFrameDuration();
    lastPts_ = pts;
    lastDuration_ = duration;
    if (!origin_) origin_ = pts;
    const std::int64_t local = toTicks(pts - *origin_);
    const std::int64_t count = converter_.push(offset_ + local);
    if (count > 0 && !heldFitted_ && !fitHeld()) return false;
    std::swap(held_, incoming_);
    heldFitted_ = false;
    repeats_ = count;
    endTick_ = std::max(endTick_, duration > 0 ? toTicks(pts + duration - *origin_) : local + 1);
    return true;
}

std::span<const std::uint8_t> FilePictureSource::next() {
    if (failed_) return {};
    while (repeats_ == 0) {
        if (!fill()) return {};
    }
    if (!still_) --repeats_;
    return picture_;
}

}  // namespace orvane::app
