// hostos-sign: makes signing identities, signs executables, verifies them and trusts roots.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hostos/sec.h"
#include "hostos_internal/unique_fd.h"
#include "sec/CodeSigner.h"
#include "sec/CodeValidation.h"
#include "sec/Entitlements.h"
#include "sec/Identity.h"
#include "sec/SignatureFormat.h"
#include "sec/TrustAnchors.h"

namespace {

namespace signing = hostos::signing;

constexpr int kUsage = 64;

constexpr const char* kUsageText =
    "usage: hostos-sign create-root --out DIR --name NAME\n"
    "       hostos-sign create-team --root DIR [--team TEAMID] --out DIR\n"
    "       hostos-sign sign (--identity DIR | --adhoc) --identifier ID [--entitlements PLIST]\n"
    "                        [--hardened] FILE\n"
    "       hostos-sign verify FILE\n"
    "       hostos-sign trust ROOTDIR\n";

struct Arguments {
    std::map<std::string, std::string> options;  // --name value, or "" for switches
    std::vector<std::string> operands;
};

// Options that take a value, and switches, per command; anything else is a usage error.
std::optional<Arguments> parse(const std::vector<std::string>& args,
                               const std::vector<std::string>& valued,
                               const std::vector<std::string>& switches) {
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind("--", 0) != 0) {
            parsed.operands.push_back(arg);
            continue;
        }
        const std::string name = arg.substr(2);
        if (parsed.options.count(name)) return std::nullopt;
        if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
            if (++i == args.size()) return std::nullopt;
            parsed.options[name] = args[i];
        } else if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
            parsed.options[name] = "";
        } else {
            return std::nullopt;
        }
    }
    return parsed;
}

int failure(const std::string& message) {
    std::cerr << "hostos-sign: " << message << "\n";
    return 1;
}

int createRoot(const Arguments& a) {
    if (!a.options.count("out") || !a.options.count("name") || !a.operands.empty()) return kUsage;
    std::string error;
    if (!signing::createRoot(a.options.at("out"), a.options.at("name"), &error))
        return failure(error);
    std::cout << "root: " << a.options.at("out") << "\n";
    return 0;
}

int createTeam(const Arguments& a) {
    if (!a.options.count("root") || !a.options.count("out") || !a.operands.empty()) return kUsage;
    const std::string team =
        a.options.count("team") ? a.options.at("team") : signing::randomTeamIdentifier();
    std::string error;
    if (!signing::createTeam(a.options.at("root"), team, a.options.at("out"), &error)) {
        return failure(error);
    }
    std::cout << "team: " << team << "\n";
    return 0;
}

int sign(const Arguments& a) {
    const bool adhoc = a.options.count("adhoc") != 0;
    if (adhoc == (a.options.count("identity") != 0) || !a.options.count("identifier") ||
        a.operands.size() != 1) {
        return kUsage;
    }
    signing::SigningRequest request;
    request.identifier = a.options.at("identifier");
    request.hardened = a.options.count("hardened") != 0;
    std::string error;
    std::optional<signing::Identity> identity;
    if (!adhoc) {
        identity = signing::loadIdentity(a.options.at("identity"), true, &error);
        if (!identity) return failure(error);
        request.identity = &*identity;
    }
    if (a.options.count("entitlements")) {
        const std::string& path = a.options.at("entitlements");
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) return failure(path + ": cannot be read");
        auto entitlements = signing::entitlementsFromPropertyList(text.str(), &error);
        if (!entitlements) return failure(path + ": " + error);
        request.entitlements = std::move(*entitlements);
    }
    if (!signing::signFile(a.operands.front(), request, &error)) return failure(error);
    return 0;
}

std::string statusText(sec::OSStatus status) {
    switch (status) {
        case sec::errSecCSUnsigned:
            return "not signed";
        case sec::errSecCSSignatureInvalid:
            return "malformed signature";
        case sec::errSecCSSignatureFailed:
            return "the code or its signature was changed";
        case sec::errSecCSUntrusted:
            return "the certificate is not trusted for code signing";
        default:
            return "cannot be read";
    }
}

int verify(const Arguments& a) {
    if (!a.options.empty() || a.operands.size() != 1) return kUsage;
    const std::string& path = a.operands.front();
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failure(path + ": cannot be opened");
    const auto file = signing::readSignature(fd.get());
    if (file.state == signing::SignatureState::Signed) {
        const auto& c = file.contents;
        std::string team = "none (ad hoc)";
        if (!c.adhoc()) {
            auto leaf = signing::certificateFromDER(c.certificates.front());
            team = signing::teamIdentifierOfCertificate(leaf.get()).value_or("none");
        }
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%x", c.flags);
        std::cout << "identifier: " << c.identifier << "\n"
                  << "team: " << team << "\n"
                  << "flags: " << flags << ((c.flags & sec::kSecCodeSignatureAdhoc) ? " adhoc" : "")
                  << ((c.flags & sec::kSecCodeSignatureRuntime) ? " runtime" : "") << "\n"
                  << "entitlements: " << c.entitlements << "\n";
    }
    const sec::OSStatus status = signing::validateExecutable(fd.get());
    if (status == sec::errSecSuccess) {
        std::cout << "valid: yes\n";
        return 0;
    }
    std::cout << "valid: no (" << statusText(status) << ", status " << status << ")\n";
    return 1;
}

int trust(const Arguments& a) {
    if (!a.options.empty() || a.operands.size() != 1) return kUsage;
    const auto anchors = signing::trustAnchorsDirectory();
    if (!anchors) return failure("no trust-anchor folder: set HOSTOS_TRUST_ANCHORS or HOME");
    std::string installed;
    std::string error;
    if (!signing::trustRoot(a.operands.front(), *anchors, &installed, &error))
        return failure(error);
    std::cout << "trusted: " << installed << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty()) {
        std::cerr << kUsageText;
        return kUsage;
    }
    const std::string command = all.front();
    const std::vector<std::string> rest(all.begin() + 1, all.end());
    std::optional<Arguments> parsed;
    int (*run)(const Arguments&) = nullptr;
    if (command == "create-root") {
        parsed = parse(rest, {"out", "name"}, {});
        run = createRoot;
    } else if (command == "create-team") {
        parsed = parse(rest, {"root", "team", "out"}, {});
        run = createTeam;
    } else if (command == "sign") {
        parsed = parse(rest, {"identity", "identifier", "entitlements"}, {"adhoc", "hardened"});
        run = sign;
    } else if (command == "verify") {
        parsed = parse(rest, {}, {});
        run = verify;
    } else if (command == "trust") {
        parsed = parse(rest, {}, {});
        run = trust;
    }
    const int status = (parsed && run) ? run(*parsed) : kUsage;
    if (status == kUsage) std::cerr << kUsageText;
    return status;
}
