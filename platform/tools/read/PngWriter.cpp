// PNG snapshots through libpng.
#include "tools/read/PngWriter.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace hostos::tools {
namespace {

// Encodes a picture into a temporary file with libpng and renames it to the final path once it has
// been closed without error. A fatal libpng error goes to onPngError, which stores the text in the
// PngError registered at creation and jumps back into encode; encode then frees the libpng
// structures and returns false. writePng owns the file handle, removes the temporary file on
// failure and turns the cause into one line.
struct PngError {
    char message[256] = {};
};

// libpng requires that this handler does not return, hence the jump. The text is copied first, cut
// to 255 characters, since its storage may belong to a call that the jump abandons.
void onPngError(png_structp png, png_const_charp message) {
    auto* error = static_cast<PngError*>(png_get_error_ptr(png));
    std::snprintf(error->message, sizeof error->message, "%s", message);
    png_longjmp(png, 1);
}

// Without a handler of its own, libpng would print warnings to stderr.
void onPngWarning(png_structp, png_const_charp) {}

// Encodes into an open file; false with the reason in *error. Kept apart from the file handling so
// that nothing with a destructor lives across libpng's longjmp.
bool encode(std::FILE* file, const Picture& picture, PngError* error) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, error, onPngError, onPngWarning);
    if (png == nullptr) {
        std::snprintf(error->message, sizeof error->message, "cannot create the PNG encoder");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // Every later libpng error comes back to this condition with a nonzero value. png and info are
    // not assigned between setjmp and such a jump, so both still hold their values for the
    // cleanup.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // Fast compression: snapshots are taken while frames keep arriving.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);  // the rows are B, G, R, A in memory
    for (std::size_t y = 0; y < picture.height; ++y) {
        // libpng copies the row before it swaps the channels, so the borrowed pixels stay as they
        // are.
        png_write_row(png, const_cast<png_bytep>(picture.row(y)));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool writePng(const std::string& path, const Picture& picture, std::string* error) {
    if (picture.base == nullptr || picture.width == 0 || picture.height == 0) {
        *error = "empty picture";
        return false;
    }
    const std::string temporary = path + ".partial";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    PngError pngError;
    const bool encoded = encode(file, picture, &pngError);
    // Closed whatever encode returned. fclose flushes what is still buffered, so a full disk may
    // show only here.
    const bool closed = std::fclose(file) == 0;
    if (!encoded || !closed) {
        *error = encoded ? "cannot write " + temporary + ": " + std::strerror(errno)
                         : std::string("PNG encoding failed: ") + pngError.message;
        std::remove(temporary.c_str());
        return false;
    }
    // Both names are in the same directory, so the rename does not have to cross file systems.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace hostos::tools
