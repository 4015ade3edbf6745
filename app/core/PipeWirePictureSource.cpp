/*
 * Takes pictures from a PipeWire stream and fits them into the caller's buffer. open() and
 * openRemote() get the stream in different ways and share made(). Each next() polls the stream: a
 * new picture lands in frame_ and is fitted; without one the last is shown again, or black before
 * the first. paintedInto_ remembers the buffer painted last, which saves fitting the same picture
 * into it twice. Once fail() has set failed_, next() gives nothing more.
 */
#include "app/core/PipeWirePictureSource.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <unistd.h>

namespace orvane::app {

PipeWireRemote::~PipeWireRemote() {
    if (const int fd = take(); fd >= 0) ::close(fd);
}

PipeWirePictureSource::PipeWirePictureSource(std::unique_ptr<capture::PipeWireStream> stream,
                                             QString name, const PictureOptions& options)
    : stream_(std::move(stream)),
      name_(std::move(name)),
      fitter_(toFraming(options)),
      wrapped_(av_frame_alloc()) {}

std::unique_ptr<PipeWirePictureSource> PipeWirePictureSource::made(
    std::unique_ptr<capture::PipeWireStream> stream, const std::string& why, const QString& name,
    const PictureOptions& options, QString* error) {
    // A missing stream becomes a sentence and a null result; on success error is left alone.
    if (!stream) {
        *error =
            QStringLiteral("“%1” cannot be opened (%2).").arg(name, QString::fromStdString(why));
        return nullptr;
    }
    return std::unique_ptr<PipeWirePictureSource>(
        new PipeWirePictureSource(std::move(stream), name, options));
}

std::unique_ptr<PipeWirePictureSource> PipeWirePictureSource::open(const std::string& target,
                                                                   const QString& name,
                                                                   const PictureOptions& options,
                                                                   QString* error) {
    std::string why;
    auto stream = capture::PipeWireStream::open(target, &why);
    return made(std::move(stream), why, name, options, error);
}

std::unique_ptr<PipeWirePictureSource> PipeWirePictureSource::openRemote(
    int pipeWireFd, std::uint32_t node, const QString& name, const PictureOptions& options,
    QString* error) {
    std::string why;
    auto stream = capture::PipeWireStream::openRemote(pipeWireFd, node, &why);
    return made(std::move(stream), why, name, options, error);
}

void PipeWirePictureSource::setOptions(const PictureOptions& options) {
    fitter_.setFraming(toFraming(options));
    invalidate();  // the next tick fits the newest picture anew
}

void PipeWirePictureSource::invalidate() {
    fitter_.invalidate();
    // Otherwise next() would return early for the same buffer and leave the old framing in it.
    paintedInto_ = nullptr;
}

void PipeWirePictureSource::fail(const QString& why) {
    failed_ = true;
    error_ = QStringLiteral("“%1” went away or stopped sending pictures (%2).").arg(name_, why);
}

bool PipeWirePictureSource::fit(std::span<std::uint8_t> into) {
    // A name libav does not know gives AV_PIX_FMT_NONE, which is refused below, as are pixels
    // shorter than stride x height: a stride of 2560 with 480 rows needs 1,228,800 bytes.
    const AVPixelFormat format = av_get_pix_fmt(frame_.pixelFormat.c_str());
    // Packed formats only: the node's pixels are one plane, rows `stride` apart.
    if (format == AV_PIX_FMT_NONE || av_pix_fmt_count_planes(format) != 1 || frame_.width <= 0 ||
        frame_.height <= 0 ||
        frame_.pixels.size() < std::size_t(frame_.stride) * std::size_t(frame_.height)) {
        fail(QStringLiteral("it sent a %1 x %2 picture in “%3”, which cannot be shown")
                 .arg(frame_.width)
                 .arg(frame_.height)
                 .arg(QString::fromStdString(frame_.pixelFormat)));
        return false;
    }
    AVFrame& picture = *wrapped_;
    picture.width = frame_.width;
    picture.height = frame_.height;
    picture.format = format;
    // wrapped_ only borrows the pixels of frame_, so the pointer is set anew at each fit: the next
    // picture may lie elsewhere.
    picture.data[0] = frame_.pixels.data();
    picture.linesize[0] = frame_.stride;
    std::string why;
    if (!fitter_.fit(picture, into, &why)) {
        fail(QString::fromStdString(why));
        return false;
    }
    paintedInto_ = into.data();
    return true;
}

bool PipeWirePictureSource::next(std::span<std::uint8_t> picture) {
    if (failed_) return false;
    switch (stream_->next(&frame_, std::chrono::milliseconds(0))) {
        case capture::PipeWireStream::Result::Picture:
            pictured_ = true;
            return fit(picture);
        case capture::PipeWireStream::Result::Waiting:
            // Waiting ticks count only until the first picture: kFirstPictureTicks of them pass
            // and the one after fails. A node that falls silent later keeps its last picture on
            // show.
            if (!pictured_ && ++waited_ > kFirstPictureTicks) {
                fail(QStringLiteral("it sent no picture"));
                return false;
            }
            break;  // the last picture again
        case capture::PipeWireStream::Result::Ended: {
            const std::string why = stream_->error();
            fail(why.empty() ? QStringLiteral("it ended") : QString::fromStdString(why));
            return false;
        }
    }
    // Only one buffer is remembered, so with two buffers taking turns each waiting tick fits the
    // picture again. That needs frame_ to keep its contents through a Waiting result.
    if (picture.data() == paintedInto_) return true;
    if (pictured_) return fit(picture);
    // Opaque black until the node's first picture.
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        picture[i] = picture[i + 1] = picture[i + 2] = 0;
        picture[i + 3] = 0xff;
    }
    // Later waiting ticks with this buffer skip the fill; a first picture is fitted before that
    // test is reached.
    paintedInto_ = picture.data();
    return true;
}

}  // namespace orvane::app
