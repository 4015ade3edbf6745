// The platform's status texts, and what this process knows of why it cannot reach the daemon.
#include "hostos/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "hostos/cmio.h"
#include "hostos/media.h"
#include "hostos/sec.h"
#include "hostos_internal/daemon_reach.h"

namespace {

// Turns status numbers into readable text and explains why a daemon cannot be reached. The one
// piece of shared state is a string holding the latest reason, guarded by this mutex:
// noteDaemonUnreachable replaces it, and statusText reads it through daemonUnreachable when the
// status says that nothing is running. whyNoDaemonIn builds such a reason from the state of a
// folder but only returns it, so it must be passed to noteDaemonUnreachable before statusText can
// show it.
std::mutex gMutex;
// The reference leads to shared text, so gMutex must be held for as long as it is used.
std::string& unreachable() {
    static std::string* why = new std::string();  // read by threads that may outlive statics
    return *why;
}

struct Known {
    std::int32_t status;
    const char* name;  // for statuses without a four-character name
    const char* sentence;
};

// Rows are matched by status alone. The no-error and not-running statuses need no row, since
// statusText picks their sentences before it looks at the match.
const Known kKnown[] = {
    {cmio::kCMIOHardwareUnspecifiedError, nullptr, "the camera failed without saying why"},
    {cmio::kCMIOHardwareUnknownPropertyError, nullptr, "the object has no such property"},
    {cmio::kCMIOHardwareBadPropertySizeError, nullptr, "the property's value has another size"},
    {cmio::kCMIOHardwareIllegalOperationError, nullptr, "the operation is not allowed"},
    {cmio::kCMIOHardwareBadObjectError, nullptr, "no such object"},
    {cmio::kCMIOHardwareBadDeviceError, nullptr, "no such device, or it went away"},
    {cmio::kCMIOHardwareBadStreamError, nullptr, "no such stream, or it went away"},
    {cmio::kCMIODevicePermissionsError, nullptr, "another client holds the device"},
    {sec::errSecParam, "errSecParam", "a parameter is wrong"},
    {sec::errSecCSUnsigned, "errSecCSUnsigned", "the code is not signed"},
    {sec::errSecCSSignatureFailed, "errSecCSSignatureFailed",
     "the code or its signature was changed"},
    {sec::errSecCSSignatureInvalid, "errSecCSSignatureInvalid", "the signature is malformed"},
    {sec::errSecCSNoSuchCode, "errSecCSNoSuchCode",
     "the code cannot be read, or its process has ended"},
    {sec::errSecCSGuestInvalid, "errSecCSGuestInvalid",
     "the process is being traced: its signature no longer says what it runs"},
    {sec::errSecCSReqFailed, "errSecCSReqFailed", "the code does not satisfy the requirement"},
    {sec::errSecCSUntrusted, "errSecCSUntrusted",
     "the certificate chain does not reach a trusted anchor for code signing"},
    {sec::errSecCSInternalError, "errSecCSInternalError", "the signature cannot be read"},
    {cm::kSimpleQueueError_QueueIsFull, "kSimpleQueueError_QueueIsFull", "the queue is full"},
    {cm::kSimpleQueueError_RequiredParameterMissing, "kSimpleQueueError_RequiredParameterMissing",
     "a required parameter is missing"},
};

// True when all four bytes, highest first, are printable ASCII. A negative status never passes,
// because its top byte is at least 0x80.
bool printable(std::uint32_t code) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned c = (code >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

namespace hostos {

std::string statusText(std::int32_t status) {
    const Known* known = nullptr;
    for (const Known& k : kKnown) {
        if (k.status == status) known = &k;
    }
    std::string sentence;
    if (status == cmio::kCMIOHardwareNoError) {
        sentence = "no error";
    } else if (status == cmio::kCMIOHardwareNotRunningError) {
        // Returns a copy made under the lock, so a reason noted meanwhile cannot change this
        // sentence halfway.
        sentence = internal::daemonUnreachable();
        if (sentence.empty()) sentence = "no platform daemon answers";
    } else if (known != nullptr) {
        sentence = known->sentence;
    } else {
        sentence = "a status the platform does not know";
    }
    const auto code = static_cast<std::uint32_t>(status);
    std::string name;
    // The four-character form wins over a table name: 2003329396 is 0x77686174, whose bytes read
    // 'what', giving "'what' (2003329396)".
    if (status != 0 && printable(code)) {
        name = "'";
        for (int shift = 24; shift >= 0; shift -= 8) name += char((code >> shift) & 0xFF);
        name += "' (" + std::to_string(status) + ")";
    } else if (known != nullptr && known->name != nullptr) {
        name = std::string(known->name) + " (" + std::to_string(status) + ")";
    } else {
        name = "status " + std::to_string(status);
    }
    return name + ": " + sentence;
}

}  // namespace hostos

namespace hostos::internal {

// The last reason wins; an empty one brings back statusText's general sentence.
void noteDaemonUnreachable(std::string why) {
    std::lock_guard lock(gMutex);
    unreachable() = std::move(why);
}

std::string daemonUnreachable() {
    std::lock_guard lock(gMutex);
    return unreachable();
}

std::string whyNoDaemonIn(const std::string& dir) {
    const std::string where = "no platform daemon at " + dir;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it, and the symbolic link test below could
    // never match.
    if (::lstat(dir.c_str(), &st) != 0) {
        return where +
               ": the folder does not exist (is hostosd running with this "
               "HOSTOS_RUNTIME_DIR?)";
    }
    // Must come before the folder test, which a link also fails and which would report it less
    // precisely.
    if (S_ISLNK(st.st_mode)) {
        return where + ": the folder is a symbolic link, which a daemon refuses to serve from";
    }
    if (!S_ISDIR(st.st_mode)) return where + ": it is no folder";
    if (st.st_uid != ::geteuid()) {
        return where + ": the folder belongs to uid " + std::to_string(st.st_uid) +
               ", and a daemon serves only from a folder of its own user";
    }
    // One write bit is enough: 0775 & 0022 leaves 0020, so the folder is reported.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // The mask drops the file type bits, leaving at most four octal digits, which fit the
        // buffer with their terminator.
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return where + ": the folder's mode is " + mode +
               ", and a daemon refuses a folder that its group or others may write";
    }
    // Reached once every folder check has passed; the socket itself is not tried here.
    return where +
           ": nothing listens at its socket (is hostosd running with this "
           "HOSTOS_RUNTIME_DIR?)";
}

}  // namespace hostos::internal
