// PNG snapshots decode to exactly the pixels they were written from, whatever the row padding.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <vector>

#include "tools/read/PngWriter.h"

namespace hostos::tools {
namespace {

class PngWriterTest : public testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together give each test its own folder, so tests run in
        // parallel do not delete each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("png-writer-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Decodes a PNG into tightly packed BGRA.
std::vector<std::uint8_t> decodeBgra(const std::string& path, png_uint_32* width,
                                     png_uint_32* height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // The order matters: the begin call fills in the image's own format, this replaces it with the
    // wanted one, and PNG_IMAGE_SIZE below is computed from it.
    image.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows. On failure the result is empty, which cannot
    // equal the pixels a caller expects.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    *width = image.width;
    *height = image.height;
    return pixels;
}

TEST_F(PngWriterTest, DecodesToTheExactPixelsOfAPaddedPicture) {
    // A row has 148 pixel bytes and 20 of padding, 168 in all. The padding is 0xee, so a writer
    // that ignored the stride would shift every row after the first.
    constexpr std::size_t w = 37, h = 11, stride = w * 4 + 20;
    std::vector<std::uint8_t> rows(stride * h, 0xee);
    std::vector<std::uint8_t> packed;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w * 4; ++x) {
            rows[y * stride + x] = std::uint8_t(x * 7 + y * 13);  // alpha varies too
            packed.push_back(rows[y * stride + x]);
        }
    }
    const std::string path = (dir_ / "frame.png").string();
    std::string error;
    ASSERT_TRUE(writePng(path, Picture{rows.data(), w, h, stride}, &error)) << error;
    png_uint_32 width = 0, height = 0;
    EXPECT_EQ(decodeBgra(path, &width, &height), packed);
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    // No file with the .partial suffix may remain beside the finished picture.
    EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
}

TEST_F(PngWriterTest, FailsWithAReasonAndLeavesNoFileInAMissingFolder) {
    const std::uint8_t pixel[4] = {1, 2, 3, 4};
    const std::string path = (dir_ / "missing" / "frame.png").string();
    std::string error;
    EXPECT_FALSE(writePng(path, Picture{pixel, 1, 1, 4}, &error));
    // The search is case-sensitive, so it is not met by "Missing" in the test's name, which is
    // part of dir_.
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace hostos::tools
