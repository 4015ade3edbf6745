// The checks of a system-extension request: the requester's signature and entitlement, its
// application bundle, the extension bundle inside it and the extension's signature.
#include "RequestChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "ExtensionStore.h"
#include "hostos/ns.h"
#include "hostos_ipc/Socket.h"
#include "ns/BundleLocation.h"
#include "sec/TrustAnchors.h"

namespace hostosd::sysext {

namespace {

// Decides whether a system-extension request may go on, and gives an error code and a reason when
// it may not. checkRequest verifies the requester first, finds the application bundle from the
// path of its executable, and for an activation examines the extension bundle inside. checkCopy
// repeats the identity and signature part on a copied bundle, against the identifier and team it
// is given. Both read the bundle with readBundle and hold its executable in a StoppedChild while
// the signature is read.
std::string joined(const std::vector<std::string>& dirs) {
    std::string text;
    for (const auto& dir : dirs) text += (text.empty() ? "" : " and ") + dir;
    return text;
}

}  // namespace

std::string missingTrustAnchors() {
    const auto dirs = hostos::signing::trustAnchorDirectories();
    if (hostos::signing::countTrustAnchors(dirs) != 0) return {};
    return "no trust anchor found (looked in " + joined(dirs) +
           "), so no code signature can be verified; trust the signing root with `hostos-sign "
           "trust ROOTDIR`, or install the package that carries it";
}

std::string trustAnchorSummary() {
    const auto dirs = hostos::signing::trustAnchorDirectories();
    return "trust anchors: " + std::to_string(hostos::signing::countTrustAnchors(dirs)) +
           " certificate(s) in " + joined(dirs);
}

Checked checkRequest(const CheckInput& in) {
    Checked out;
    // Returns a copy of out, so a failure also carries what earlier steps filled in, such as
    // requester or source; the caller tells success by a code of 0.
    auto failed = [&](std::int64_t code, std::string why) {
        out.code = code;
        out.why = std::move(why);
        return out;
    };
    // Every check below needs a trust anchor; without one, say so rather than blame the signatures.
    if (const std::string missing = missingTrustAnchors(); !missing.empty()) {
        return failed(::sysext::OSSystemExtensionErrorCodeSignatureInvalid, missing);
    }
    std::string why;
    // The facts come from the two descriptors and not from in.pid, since a pid can be reused, or
    // its process can have executed another program by now.
    const auto requester = verifiedSigningFacts(in.executable.get(), in.process.get(), why);
    if (!requester) {
        return failed(::sysext::OSSystemExtensionErrorMissingEntitlement, "the requester: " + why);
    }
    if (!requester->mayInstallExtensions) {
        return failed(::sysext::OSSystemExtensionErrorMissingEntitlement,
                      std::string("the requester lacks ") + kInstallEntitlement);
    }
    out.requester = *requester;
    std::string executable;
    if (in.executable) {
        std::string target(PATH_MAX, '\0');
        const std::string link = "/proc/self/fd/" + std::to_string(in.executable.get());
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        // readlink writes no terminating zero, so the path is cut to the n bytes it reported; on
        // failure executable stays empty.
        if (n > 0) executable = target.substr(0, static_cast<std::size_t>(n));
    }
    // Asked after the signature was read, so that a requester that ended during that work is
    // noticed too. A request without a pidfd gets the same answer.
    if (!in.process || !hostos::ipc::pidfdAlive(in.process.get())) {
        return failed(::sysext::OSSystemExtensionErrorUnknown, "the requester has ended");
    }
    const auto location = ns::detail::bundleLocationForExecutable(executable);
    if (!location.isBundle) {
        return failed(::sysext::OSSystemExtensionErrorUnsupportedParentBundleLocation,
                      executable + " lies in no application bundle");
    }
    // A deactivation needs only the requester's facts, so it ends here with source and properties
    // left empty.
    if (!in.activation) return out;

    const std::string& identifier = in.identifier;
    // With the application at /Applications/Cam.app and the identifier com.example.cam, this gives
    // /Applications/Cam.app/Contents/Library/SystemExtensions/com.example.cam.systemextension.
    out.source = ns::stringByAppendingPathComponent(
        location.path, "Contents/Library/SystemExtensions/" + identifier + ".systemextension");
    struct stat st {};
    if (::stat(out.source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return failed(::sysext::OSSystemExtensionErrorExtensionNotFound,
                      "no bundle at " + out.source);
    }
    const BundleFacts facts = readBundle(out.source);
    // Kept for the replacement question, which sets them beside the properties of the installed
    // copy.
    out.properties = facts.properties;
    if (!facts.identifier) {
        return failed(::sysext::OSSystemExtensionErrorExtensionMissingIdentifier,
                      out.source + " has no bundle identifier" +
                          (facts.problem.empty() ? "" : " (" + facts.problem + ")"));
    }
    // The identifier can be dereferenced here because a missing one has returned above. When both
    // conditions fail, the message names the wrong identifier.
    if (*facts.identifier != identifier || !facts.executable) {
        return failed(::sysext::OSSystemExtensionErrorValidationFailed,
                      *facts.identifier != identifier
                          ? out.source + " is the bundle of " + *facts.identifier
                          : out.source + " names no executable file in Contents/MacOS" +
                                (facts.problem.empty() ? "" : " (" + facts.problem + ")"));
    }
    // The extension's signature, read while the kernel holds the executable at its first
    // instruction (traced by this thread); the examined process is killed without running.
    bool signatureOK = false;
    if (auto examined = StoppedChild::spawn(*facts.executable, {}, why)) {
        if (const auto signer = verifiedSigningFacts(examined->pid(), why)) {
            // Two ad hoc signatures both have an empty team and would compare equal, so an empty
            // requester team is refused on its own, before the teams are compared.
            if (signer->identifier != identifier) {
                why = "it is signed as " + signer->identifier;
            } else if (requester->team.empty() || signer->team != requester->team) {
                why = "its team (" + (signer->team.empty() ? "ad hoc" : signer->team) +
                      ") is not the application's (" +
                      (requester->team.empty() ? "ad hoc" : requester->team) + ")";
            } else {
                signatureOK = true;
            }
        }
    }
    // By now why holds the reason of whichever step failed: the spawn, the verification or one of
    // the two comparisons.
    if (!signatureOK) {
        return failed(::sysext::OSSystemExtensionErrorCodeSignatureInvalid,
                      *facts.executable + ": " + why);
    }
    return out;
}

// Examines the copy itself, because the source lies in the application's bundle and can change
// between checkRequest and the copying.
bool checkCopy(const std::string& bundle, const std::string& identifier, const std::string& team,
               std::string& why) {
    const BundleFacts facts = readBundle(bundle);
    if (!facts.identifier || *facts.identifier != identifier || !facts.executable) {
        why =
            facts.problem.empty() ? bundle + " is not the bundle that was checked" : facts.problem;
        return false;
    }
    // The examined child is traced by this thread and killed before the function returns.
    auto examined = StoppedChild::spawn(*facts.executable, {}, why);
    if (!examined) return false;
    // The child must outlive this call, which reads the signature through its pid; examined
    // therefore stays in scope until the return.
    const auto signer = verifiedSigningFacts(examined->pid(), why);
    if (!signer) return false;
    // An empty team is refused even when the signer's is empty too, so an ad hoc copy does not
    // pass.
    if (signer->identifier != identifier || team.empty() || signer->team != team) {
        why = *facts.executable + " is not signed as " + identifier + " by team " + team;
        return false;
    }
    return true;
}

}  // namespace hostosd::sysext
