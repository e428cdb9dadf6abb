// Times PasswordHasher::verify against one bare PKCS5_PBKDF2_HMAC call with the same
// inputs. verify adds only base64 decoding and a 32-byte comparison to the derivation, so
// the ratio should stay within 1.05; a larger one means the hasher does needless work.

#include "OrvaneShared/PasswordHasher.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

const std::string password = "correct horse battery";

std::array<std::uint8_t, 16> fixedSalt() {
    std::array<std::uint8_t, 16> salt{};
    std::iota(salt.begin(), salt.end(), std::uint8_t{7});
    return salt;
}

void BM_PasswordHasherVerify(benchmark::State& state) {
    const auto salt = fixedSalt();
    const auto stored = orv::PasswordHasher::hash(password, salt);
    if (!stored) {
        state.SkipWithError("hashing failed");
        return;
    }
    for (auto _ : state) {
        bool ok = orv::PasswordHasher::verify(password, stored->hash, stored->salt);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("verify returned false");
            return;
        }
    }
}

void BM_BarePbkdf2(benchmark::State& state) {
    const auto salt = fixedSalt();
    std::array<unsigned char, 32> out{};
    for (auto _ : state) {
        int rc = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()),
                                   static_cast<int>(orv::PasswordHasher::iterations), EVP_sha256(),
                                   static_cast<int>(out.size()), out.data());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Both are pure CPU work, so the fastest repetition is the best estimate of each one's own
// cost on a busy machine; repetitions of the two are interleaved in random order so that
// load from elsewhere falls on both alike.
double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

BENCHMARK(BM_PasswordHasherVerify)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(12)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BarePbkdf2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(12)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);

// Console output as usual, plus the fastest repetition of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.aggregate_name == "min") {
                fastestTimes[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> fastestTimes;
};

} // namespace

int main(int argc, char** argv) {
    // Interleave unless the command line says otherwise (a later flag wins).
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    argc = count;
    argv = args.data();
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto verify = reporter.fastestTimes.find("BM_PasswordHasherVerify");
    const auto bare = reporter.fastestTimes.find("BM_BarePbkdf2");
    if (verify == reporter.fastestTimes.end() || bare == reporter.fastestTimes.end() ||
        bare->second <= 0) {
        std::printf("ratio: not available (run both benchmarks)\n");
        return 0;
    }
    const double ratio = verify->second / bare->second;
    std::printf(
        "ratio verify/bare PBKDF2 (fastest repetition, CPU time): %.4f (target <= 1.05) %s\n",
        ratio, ratio <= 1.05 ? "OK" : "ABOVE TARGET");
    return 0;
}
