// Remembered digests and signatures: a file checked before is neither hashed nor has its signature
// read again while it is unchanged, and any change to it (in place, with its times put back,
// replaced, re-signed) is read and hashed afresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "SigningWorld.h"
#include "hostos_internal/unique_fd.h"
#include "sec/CodeValidation.h"
#include "sec/FileMemory.h"

namespace {

using signingtest::letSettle;
using signingtest::SigningWorld;

constexpr std::string_view kIdentifier = "org.example.guest";

void sign(const std::string& path) {
    signingtest::signWith(path, SigningWorld::get().team(signingtest::kOwnTeam), kIdentifier);
}

sec::OSStatus validate(const std::string& path) {
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return hostos::signing::validateExecutable(fd.get());
}

void flipByte(const std::string& path, off_t at) {
    hostos::UniqueFD fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    char byte = 0;
    ASSERT_EQ(::pread(fd.get(), &byte, 1, at), 1);
    byte = static_cast<char>(byte ^ 0x5a);
    ASSERT_EQ(::pwrite(fd.get(), &byte, 1, at), 1);
}

struct ChangeCase {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> change;
    sec::OSStatus status;
};

const ChangeCase kChanges[] = {
    {"WrittenInPlace", [](const std::string& path, const std::string&) { flipByte(path, 200); },
     sec::errSecCSSignatureFailed},
    {"WrittenWithItsTimesPutBack",
     [](const std::string& path, const std::string&) {
         struct stat st {};
         ::stat(path.c_str(), &st);
         flipByte(path, 200);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
     },
     sec::errSecCSSignatureFailed},
    {"ReplacedByAnotherFile",
     [](const std::string& path, const std::string& dir) {
         const std::string other = dir + "/other";
         signingtest::copyFile(path, other);
         flipByte(other, 200);
         std::filesystem::rename(other, path);
     },
     sec::errSecCSSignatureFailed},
    {"ReSigned",
     [](const std::string& path, const std::string&) {
         // Signed again over an altered body: valid, and hashed again to know it.
         signingtest::stripSignature(path);
         flipByte(path, 200);
         sign(path);
     },
     sec::errSecSuccess},
};

class FileMemory : public testing::TestWithParam<ChangeCase> {};

TEST_P(FileMemory, AChangedFileIsReadAfresh) {
    SigningWorld::get();
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    sign(path);
    letSettle(path);
    ASSERT_EQ(validate(path), sec::errSecSuccess);
    // Unchanged: checked again without hashing or reading its signature.
    const auto hashed = hostos::signing::digestsComputed();
    const auto read = hostos::signing::signaturesRead();
    ASSERT_EQ(validate(path), sec::errSecSuccess);
    EXPECT_EQ(hostos::signing::digestsComputed(), hashed);
    EXPECT_EQ(hostos::signing::signaturesRead(), read);

    GetParam().change(path, dir.path());
    EXPECT_EQ(validate(path), GetParam().status);
    EXPECT_EQ(hostos::signing::digestsComputed(), hashed + 1);
    EXPECT_EQ(hostos::signing::signaturesRead(), read + 1);
}

INSTANTIATE_TEST_SUITE_P(Changes, FileMemory, testing::ValuesIn(kChanges),
                         [](const auto& param) { return param.param.name; });

// Where the kernel stamps file times from its coarse clock, a write within the tick of a file's
// last change leaves its size and times as they were: what is read of a file in that tick proves
// nothing about the next check. Each check within the tick hashes the file again, and the rewrite
// is seen.
TEST(FileMemoryTick, AFileChangedWithinTheCurrentTickIsHashedAtEveryCheck) {
    SigningWorld::get();
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    sign(path);
    const auto hashed = hostos::signing::digestsComputed();
    const auto read = hostos::signing::signaturesRead();
    signingtest::HeldTick tick(path);
    ASSERT_EQ(validate(path), sec::errSecSuccess);
    ASSERT_EQ(validate(path), sec::errSecSuccess);
    EXPECT_EQ(hostos::signing::digestsComputed(), hashed + 2);
    EXPECT_EQ(hostos::signing::signaturesRead(), read + 2);
    kChanges[1].change(path, dir.path());  // rewritten in place, its times put back
    EXPECT_EQ(validate(path), sec::errSecCSSignatureFailed);
    EXPECT_EQ(hostos::signing::digestsComputed(), hashed + 3);
}

}  // namespace
