// The saved fuzz inputs, each given to the body of its fuzz target as libFuzzer would: a finding
// ends the test program (abort or trap) as it ends the fuzzer, and the sanitizer presets check
// each input as the fuzz build does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "Inputs.h"

namespace {

struct Corpus {
    const char* name;  // fuzz/corpus/<name>
    int (*input)(const std::uint8_t* data, std::size_t size);
};
void PrintTo(const Corpus& c, std::ostream* os) {
    *os << c.name;
}

const Corpus kCorpora[] = {
    {"frame", fuzz::frameInput},
    {"protocol", fuzz::protocolInput},
    {"signature", fuzz::signatureInput},
};

class CorpusReplay : public testing::TestWithParam<Corpus> {};

TEST_P(CorpusReplay, EverySavedInputPasses) {
    const std::filesystem::path dir = std::filesystem::path(FUZZ_CORPUS) / GetParam().name;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no saved inputs in " << dir;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << file;
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        // What libFuzzer gives for an empty input: a pointer that is not null.
        static const std::uint8_t kNone = 0;
        std::cerr << "replaying " << file.filename().string() << "\n";
        EXPECT_EQ(GetParam().input(bytes.empty() ? &kNone : bytes.data(), bytes.size()), 0) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay, testing::ValuesIn(kCorpora),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
