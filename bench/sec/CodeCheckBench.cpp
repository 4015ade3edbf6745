// bench_sec: what one writer authorisation costs the extension's main queue: strict validation of a
// team-signed executable (by size), the first time (hashed in full) and again while the file is
// unchanged (remembered), the whole check a writer's arrival makes, and its parts read afresh and
// remembered; next to one cold copy of a 1280 x 720 BGRA frame as the reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/FrameCopy.h"
#include "hostos/sec.h"
#include "hostos_internal/signature.h"
#include "hostos_internal/unique_fd.h"
#include "sec/CodeSigner.h"
#include "sec/CodeValidation.h"
#include "sec/FileMemory.h"
#include "sec/Identity.h"
#include "sec/SignatureFormat.h"
#include "sec/TrustAnchors.h"

namespace {

namespace signing = hostos::signing;

// A root, a team and the root trusted, in a temporary folder for the program's life.
struct World {
    std::string dir;
    signing::Identity team;
    signing::X509StorePtr anchors;

    World() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "bench-sec-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
        std::string error;
        if (!signing::createRoot(dir + "/root", "Bench Root", &error) ||
            !signing::createTeam(dir + "/root", "BENCHTEAM1", dir + "/team", &error) ||
            !signing::trustRoot(dir + "/root", dir + "/anchors", nullptr, &error)) {
            throw std::runtime_error(error);
        }
        team = std::move(*signing::loadIdentity(dir + "/team", true, &error));
        anchors = signing::loadTrustAnchors(dir + "/anchors");
    }
    ~World() { std::filesystem::remove_all(dir); }

    // A signed file of `size` bytes of code.
    std::string signedFile(std::size_t size) {
        const std::string path = dir + "/code-" + std::to_string(size);
        std::ofstream(path, std::ios::binary) << std::string(size, '\x5a');
        signing::SigningRequest request;
        request.identifier = "org.example.bench";
        request.identity = &team;
        request.hardened = true;
        std::string error;
        if (!signing::signFile(path, request, &error)) throw std::runtime_error(error);
        return path;
    }
};

World& world() {
    static World w;
    return w;
}

// Until the file's last change lies before the coarse clock's current tick: only then is its
// digest remembered.
void letSettle(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    while (!signing::changedBeforeThisTick(st.st_ctim)) std::this_thread::yield();
}

// The reference: one cache-cold frame copy, the same the other benchmarks divide by.
void BM_FrameCopyCold(benchmark::State& state) {
    bench::FrameRing ring(true);
    for (std::size_t i = 0; i < ring.size(); ++i) ring.copyNext();  // one pass primes the ring
    for (auto _ : state) {
        ring.copyNext();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameCopyCold)->Unit(benchmark::kMicrosecond);

// A file that changed since its last check (its times touched before each): hashed in full.
void BM_StrictValidationChanged(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string path = world().signedFile(size);
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (auto _ : state) {
        state.PauseTiming();
        ::futimens(fd.get(), nullptr);
        state.ResumeTiming();
        if (signing::validateExecutable(fd.get(), world().anchors.get()) != 0) {
            state.SkipWithError("not valid");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StrictValidationChanged)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// An unchanged file checked again against the platform's anchors: its digest, its signature and
// the anchors are remembered.
void BM_StrictValidation(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string path = world().signedFile(size);
    letSettle(path);
    letSettle(world().dir + "/anchors");
    ::setenv("HOSTOS_TRUST_ANCHORS", (world().dir + "/anchors").c_str(), 1);
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (auto _ : state) {
        if (signing::validateExecutable(fd.get()) != 0) {
            state.SkipWithError("not valid");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StrictValidation)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// What the extension asks of the platform when a writer arrives: strict validity of the writer and
// the team of the writer and of its own code (here the same file twice).
void BM_WriterCheck(benchmark::State& state) {
    const std::string path = world().signedFile(8u << 20);
    letSettle(path);
    letSettle(world().dir + "/anchors");
    ::setenv("HOSTOS_TRUST_ANCHORS", (world().dir + "/anchors").c_str(), 1);
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    hostos::UniqueFD self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    const sec::Code code = hostos::internal::guestOfExecutable(fd.get(), self.get());
    for (auto _ : state) {
        cf::Dictionary writer, own;
        if (sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr) != 0 ||
            sec::codeCopySigningInformation(code, sec::kSecCSSigningInformation, &writer) != 0 ||
            sec::codeCopySigningInformation(code, sec::kSecCSSigningInformation, &own) != 0) {
            state.SkipWithError("not valid");
            break;
        }
    }
}
BENCHMARK(BM_WriterCheck)->Unit(benchmark::kMicrosecond);

// The anchors read afresh, and as remembered while their folder is unchanged.
void BM_AnchorsLoad(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(signing::loadTrustAnchors(world().dir + "/anchors"));
}
BENCHMARK(BM_AnchorsLoad)->Unit(benchmark::kMicrosecond);

void BM_AnchorsRemembered(benchmark::State& state) {
    letSettle(world().dir + "/anchors");
    ::setenv("HOSTOS_TRUST_ANCHORS", (world().dir + "/anchors").c_str(), 1);
    for (auto _ : state) benchmark::DoNotOptimize(signing::currentTrustAnchors());
}
BENCHMARK(BM_AnchorsRemembered)->Unit(benchmark::kMicrosecond);

// A signature read and parsed afresh, and as remembered while the file is unchanged.
void BM_SignatureRead(benchmark::State& state) {
    const std::string path = world().signedFile(8u << 20);
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (auto _ : state) benchmark::DoNotOptimize(signing::readSignature(fd.get()));
}
BENCHMARK(BM_SignatureRead)->Unit(benchmark::kMicrosecond);

void BM_SignatureRemembered(benchmark::State& state) {
    const std::string path = world().signedFile(8u << 20);
    letSettle(path);
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (auto _ : state) benchmark::DoNotOptimize(signing::signatureOf(fd.get()));
}
BENCHMARK(BM_SignatureRemembered)->Unit(benchmark::kMicrosecond);

}  // namespace
