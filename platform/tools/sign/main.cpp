// hostos-sign: makes signing identities, signs executables, verifies them and trusts roots.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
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

// What the command line gave; each command reads its own.
struct Arguments {
    // Shared by the subcommands: out is filled by create-root and create-team, root by create-team
    // and trust, file by sign and verify. An empty string stands for an option that was not given.
    std::string out, name, root, team, identity, identifier, entitlements, file;
    bool adhoc = false;
    bool hardened = false;
};

// Returns 1, so that each command can report and leave in one statement.
int failure(const std::string& message) {
    std::cerr << "hostos-sign: " << message << "\n";
    return 1;
}

int createRoot(const Arguments& a) {
    std::string error;
    if (!signing::createRoot(a.out, a.name, &error)) return failure(error);
    std::cout << "root: " << a.out << "\n";
    return 0;
}

// An empty --team counts as none and gets a random identifier. The team is printed because the
// caller could not otherwise know a random one.
int createTeam(const Arguments& a) {
    const std::string team = !a.team.empty() ? a.team : signing::randomTeamIdentifier();
    std::string error;
    if (!signing::createTeam(a.root, team, a.out, &error)) {
        return failure(error);
    }
    std::cout << "team: " << team << "\n";
    return 0;
}

// Gathers the whole request first and calls signFile last, so an identity or entitlements file
// that cannot be used ends the command before the executable is touched.
int sign(const Arguments& a) {
    signing::SigningRequest request;
    request.identifier = a.identifier;
    request.hardened = a.hardened;
    std::string error;
    // Declared outside the branch because the request keeps a pointer to it, which must stay valid
    // until signFile returns. For an ad hoc signature the request's identity is left as it was
    // initialised.
    std::optional<signing::Identity> identity;
    if (!a.adhoc) {
        identity = signing::loadIdentity(a.identity, true, &error);
        if (!identity) return failure(error);
        request.identity = &*identity;
    }
    if (!a.entitlements.empty()) {
        const std::string& path = a.entitlements;
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Tests the file's stream, which fails if the file could not be opened. An empty file
        // marks only the string stream as failed, so it goes on to the property list parser, which
        // decides about it.
        if (!in) return failure(path + ": cannot be read");
        auto entitlements = signing::entitlementsFromPropertyList(text.str(), &error);
        if (!entitlements) return failure(path + ": " + error);
        request.entitlements = std::move(*entitlements);
    }
    if (!signing::signFile(a.file, request, &error)) return failure(error);
    return 0;
}

// Words for the statuses verify expects; any other one reads as "cannot be read", and verify
// prints the number beside it.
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

// Prints what the signature says about itself, then whether it holds. The first lines appear even
// for a signature that fails validation, so only the "valid" line and the exit status, 0 or 1,
// give a verdict.
int verify(const Arguments& a) {
    const std::string& path = a.file;
    // One descriptor serves both the reading and the validation, so both look at the same file
    // even if the path is replaced in between.
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failure(path + ": cannot be opened");
    const auto file = signing::readSignature(fd.get());
    if (file.state == signing::SignatureState::Signed) {
        const auto& c = file.contents;
        std::string team = "none (ad hoc)";
        // An ad hoc signature names no team. Otherwise the team comes from the first certificate,
        // taken as the leaf, or is "none" if that carries no team identifier.
        if (!c.adhoc()) {
            auto leaf = signing::certificateFromDER(c.certificates.front());
            team = signing::teamIdentifierOfCertificate(leaf.get()).value_or("none");
        }
        // Room for "0x", the 8 digits of a 32-bit value and the NUL, 11 characters in all.
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%x", c.flags);
        std::cout << "identifier: " << c.identifier << "\n"
                  << "team: " << team << "\n"
                  << "flags: " << flags << ((c.flags & sec::kSecCodeSignatureAdhoc) ? " adhoc" : "")
                  << ((c.flags & sec::kSecCodeSignatureRuntime) ? " runtime" : "") << "\n"
                  << "entitlements: " << c.entitlements << "\n";
    }
    // Runs whatever readSignature found, so an unsigned file also gets its "valid: no" line with
    // the reason.
    const sec::OSStatus status = signing::validateExecutable(fd.get());
    if (status == sec::errSecSuccess) {
        std::cout << "valid: yes\n";
        return 0;
    }
    std::cout << "valid: no (" << statusText(status) << ", status " << status << ")\n";
    return 1;
}

// Needs a trust-anchor folder before it does anything, and prints the path that trustRoot reports
// for the installed copy.
int trust(const Arguments& a) {
    const auto anchors = signing::trustAnchorsDirectory();
    if (!anchors) return failure("no trust-anchor folder: set HOSTOS_TRUST_ANCHORS or HOME");
    std::string installed;
    std::string error;
    if (!signing::trustRoot(a.root, *anchors, &installed, &error)) return failure(error);
    std::cout << "trusted: " << installed << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The options below are bound to these fields by reference, so they are filled during parsing
    // and must outlive the app's use of them.
    Arguments a;
    CLI::App app("Makes signing identities, signs executables, verifies them and trusts roots.",
                 "hostos-sign");
    hostos::tools::useCommonStyle(app);
    // Exactly one subcommand must be given; none or an unknown one is a parse error.
    app.require_subcommand(1);
    // Pairs each subcommand with the function that runs it. A new command needs its entry here, or
    // the loop at the end will not find it.
    std::vector<std::pair<CLI::App*, int (*)(const Arguments&)>> commands;

    auto* root = app.add_subcommand("create-root", "makes a root: a self-signed CA and its key");
    root->add_option("--out", a.out, "the new root's folder")->required()->type_name("DIR");
    root->add_option("--name", a.name, "the certificate's common name")
        ->required()
        ->type_name("NAME");
    commands.emplace_back(root, createRoot);

    auto* team = app.add_subcommand("create-team", "makes a team identity issued by a root");
    team->add_option("--root", a.root, "the issuing root's folder")->required()->type_name("DIR");
    team->add_option("--team", a.team, "the team identifier (default: 10 random characters)")
        ->type_name("TEAMID");
    team->add_option("--out", a.out, "the new identity's folder")->required()->type_name("DIR");
    commands.emplace_back(team, createTeam);

    auto* sign = app.add_subcommand("sign", "signs an executable in place");
    auto* identity =
        sign->add_option("--identity", a.identity, "the team identity's folder")->type_name("DIR");
    auto* adhoc = sign->add_flag("--adhoc", a.adhoc, "an ad hoc signature, with no team");
    // Makes the parser refuse --identity together with --adhoc; that one of them is present is
    // checked after parsing.
    identity->excludes(adhoc);
    sign->add_option("--identifier", a.identifier, "the signing identifier")
        ->required()
        ->type_name("ID");
    sign->add_option("--entitlements", a.entitlements, "entitlements from an XML property list")
        ->type_name("PLIST");
    sign->add_flag("--hardened", a.hardened, "the hardened-runtime flag");
    sign->add_option("FILE", a.file, "the executable")->required()->type_name("");
    // The local variable sign hides the function of that name, so the function is reached with ::,
    // as are verify and trust below.
    commands.emplace_back(sign, ::sign);

    auto* verify = app.add_subcommand("verify", "prints a signature and whether it is valid");
    verify->add_option("FILE", a.file, "the executable")->required()->type_name("");
    commands.emplace_back(verify, ::verify);

    auto* trust = app.add_subcommand(
        "trust", "copies a root's certificate into the trust-anchor folder (HOSTOS_TRUST_ANCHORS)");
    trust->add_option("ROOTDIR", a.root, "the root's folder")->required()->type_name("");
    commands.emplace_back(trust, ::trust);

    if (const auto status = hostos::tools::parseCommandLine(app, argc, argv)) return *status;
    // True when both sides agree, that is, when neither or both were given. As the parser already
    // refuses both, this catches a sign with neither, where false == false, and also an empty
    // --identity.
    if (sign->parsed() && a.adhoc == !a.identity.empty()) {
        std::cerr << "hostos-sign: sign needs --identity DIR or --adhoc\n" << sign->help();
        return hostos::tools::kUsageStatus;
    }
    for (const auto& [command, run] : commands) {
        // Only the subcommand on the command line reports itself as parsed, so one function runs
        // and its result becomes the exit status.
        if (command->parsed()) return run(a);
    }
    return hostos::tools::kUsageStatus;
}
