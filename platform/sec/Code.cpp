// The code-signing queries of hostos/sec.h: running code of a process, validity, signing
// information.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostos/sec.h"
#include "hostos_internal/signature.h"
#include "hostos_internal/unique_fd.h"
#include "sec/CodeValidation.h"
#include "sec/Entitlements.h"
#include "sec/FileMemory.h"
#include "sec/Identity.h"
#include "sec/SignatureFormat.h"

namespace sec {

// The executable a process runs, held open. A guest also holds its process (a pidfd), so that a
// code object whose process has ended is seen as such and never stands for a newer process.
class CodeObject {
  public:
    CodeObject(hostos::UniqueFD executable, hostos::UniqueFD process, std::string path)
        : executable_(std::move(executable)),
          process_(std::move(process)),
          path_(std::move(path)) {}

    int executable() const { return executable_.get(); }
    const std::string& path() const { return path_; }
    // Yes for the caller's own code and for a guest whose process has not ended.
    bool running() const {
        if (!process_) return true;
        struct pollfd p = {process_.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    // Yes for a guest that another process than the caller traces (or whose tracer cannot be
    // read): whoever traces a process can run any code in it, so its signature no longer says
    // what it runs. The caller's own tracing (holding a child at its exec to read its signature)
    // does not count.
    bool tracedByAnother() const {
        if (!process_) return false;
        const auto pid = hostos::internal::pidOfPidfd(process_.get());
        return !pid || hostos::internal::tracedByAnother(*pid);
    }

  private:
    hostos::UniqueFD executable_;
    hostos::UniqueFD process_;
    std::string path_;
};

namespace {

std::string linkTarget(const std::string& link) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0) return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The clients' code as the daemon captured it (hostos_internal/signature.h).
struct CapturedCode {
    pid_t pid;
    hostos::UniqueFD executable;
    hostos::UniqueFD process;
};
std::mutex capturedMutex;
std::map<std::string, CapturedCode>& captured() {
    static std::map<std::string, CapturedCode> records;
    return records;
}

bool alive(int pidfd) {
    struct pollfd p = {pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// A code object from the records of pid: none when there is none; *found tells whether any record
// named the pid at all (then a failure is final: /proc is not read afresh).
std::shared_ptr<CodeObject> capturedGuest(pid_t pid, bool* found) {
    std::lock_guard lock(capturedMutex);
    *found = false;
    const CapturedCode* chosen = nullptr;
    struct stat first {};
    for (const auto& [key, record] : captured()) {
        if (record.pid != pid) continue;
        *found = true;
        if (!alive(record.process.get())) continue;
        struct stat st {};
        if (::fstat(record.executable.get(), &st) != 0) return nullptr;
        if (chosen != nullptr && (st.st_dev != first.st_dev || st.st_ino != first.st_ino)) {
            return nullptr;
        }
        if (chosen == nullptr) first = st;
        chosen = &record;
    }
    if (chosen == nullptr) return nullptr;
    hostos::UniqueFD executable = chosen->executable.duplicate();
    hostos::UniqueFD process = chosen->process.duplicate();
    if (!executable || !process) return nullptr;
    std::string path = linkTarget("/proc/self/fd/" + std::to_string(executable.get()));
    return std::make_shared<CodeObject>(std::move(executable), std::move(process), std::move(path));
}

std::optional<std::int32_t> pidAttribute(const cf::Dictionary* attributes) {
    if (!attributes || attributes->entries.size() != 1) return std::nullopt;
    const auto it = attributes->entries.find(kSecGuestAttributePid);
    if (it == attributes->entries.end()) return std::nullopt;
    const auto* pid = std::get_if<std::int64_t>(&it->second);
    if (!pid || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

}  // namespace

OSStatus codeCopyGuestWithAttributes(const Code& host, const cf::Dictionary* attributes,
                                     CSFlags flags, Code* guest) {
    if (!guest) return errSecParam;
    guest->reset();
    const auto pid = pidAttribute(attributes);
    if (host || flags != kSecCSDefaultFlags || !pid) return errSecParam;
    // A connected client is what it ran when it connected.
    bool known = false;
    if (auto code = capturedGuest(*pid, &known)) {
        *guest = std::move(code);
        return errSecSuccess;
    }
    if (known) return errSecCSNoSuchCode;
    // The pidfd pins the process: if it is still running after /proc/<pid>/exe was opened, that
    // executable belongs to this process and not to a later one that reused the number.
    hostos::UniqueFD process(
        hostos::aboveStandardStreams(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0))));
    if (!process) return errSecCSNoSuchCode;
    const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
    hostos::UniqueFD executable(
        hostos::aboveStandardStreams(::open(link.c_str(), O_RDONLY | O_CLOEXEC)));
    if (!executable) return errSecCSNoSuchCode;
    std::string path = linkTarget(link);
    auto code =
        std::make_shared<CodeObject>(std::move(executable), std::move(process), std::move(path));
    if (!code->running()) return errSecCSNoSuchCode;
    *guest = std::move(code);
    return errSecSuccess;
}

OSStatus codeCheckValidity(const Code& code, CSFlags flags, const void* requirement) {
    if (!code || requirement || (flags & ~kSecCSStrictValidate) != 0) return errSecParam;
    if (!code->running()) return errSecCSNoSuchCode;
    if (code->tracedByAnother()) return errSecCSGuestInvalid;
    return hostos::signing::validateExecutable(code->executable());
}

OSStatus codeCopySelf(CSFlags flags, Code* self) {
    if (!self) return errSecParam;
    self->reset();
    if (flags != kSecCSDefaultFlags) return errSecParam;
    hostos::UniqueFD executable(
        hostos::aboveStandardStreams(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)));
    if (!executable) return errSecCSNoSuchCode;
    *self = std::make_shared<CodeObject>(std::move(executable), hostos::UniqueFD(),
                                         linkTarget("/proc/self/exe"));
    return errSecSuccess;
}

OSStatus codeCopySigningInformation(const Code& code, CSFlags flags, cf::Dictionary* information) {
    if (!code || !information || (flags & ~kSecCSSigningInformation) != 0) return errSecParam;
    *information = cf::Dictionary();
    const auto known = hostos::signing::signatureOf(code->executable());
    const hostos::signing::FileSignature& file = known->file;
    switch (file.state) {
        case hostos::signing::SignatureState::Unreadable:
            return errSecCSInternalError;
        case hostos::signing::SignatureState::Malformed:
            return errSecCSSignatureInvalid;
        case hostos::signing::SignatureState::Unsigned:
        case hostos::signing::SignatureState::Signed:
            break;
    }
    auto& entries = information->entries;
    entries.emplace(std::string(kSecCodeInfoMainExecutable), code->path());
    if (file.state == hostos::signing::SignatureState::Unsigned) return errSecSuccess;
    const auto& contents = file.contents;
    entries.emplace(std::string(kSecCodeInfoIdentifier), contents.identifier);
    entries.emplace(std::string(kSecCodeInfoFlags), std::int64_t{contents.flags});
    entries.emplace(std::string(kSecCodeInfoEntitlementsDict),
                    std::make_shared<const cf::Dictionary>(
                        hostos::signing::entitlementsDictionary(contents.entitlements)));
    if (!contents.adhoc()) {
        X509* leaf = known->certificates.front().get();
        if (auto team = leaf ? hostos::signing::teamIdentifierOfCertificate(leaf) : std::nullopt) {
            entries.emplace(std::string(kSecCodeInfoTeamIdentifier), std::move(*team));
        }
    }
    return errSecSuccess;
}

}  // namespace sec

namespace hostos::internal {

std::optional<std::string> signingIdentifierOfExecutable(int exeFd) {
    const auto known = hostos::signing::signatureOf(exeFd);
    if (known->file.state != hostos::signing::SignatureState::Signed) return std::nullopt;
    return known->file.contents.identifier;
}

void rememberClientCode(const std::string& key, pid_t pid, hostos::UniqueFD executable,
                        hostos::UniqueFD process) {
    std::lock_guard lock(sec::capturedMutex);
    sec::captured().insert_or_assign(
        key, sec::CapturedCode{pid, std::move(executable), std::move(process)});
}

sec::Code guestOfExecutable(int executable, int process) {
    if (executable < 0 || process < 0) return nullptr;
    hostos::UniqueFD exe(::fcntl(executable, F_DUPFD_CLOEXEC, 3));
    hostos::UniqueFD pidfd(::fcntl(process, F_DUPFD_CLOEXEC, 3));
    if (!exe || !pidfd) return nullptr;
    std::string path = sec::linkTarget("/proc/self/fd/" + std::to_string(exe.get()));
    return std::make_shared<sec::CodeObject>(std::move(exe), std::move(pidfd), std::move(path));
}

void forgetClientCode(const std::string& key) {
    std::lock_guard lock(sec::capturedMutex);
    sec::captured().erase(key);
}

}  // namespace hostos::internal
