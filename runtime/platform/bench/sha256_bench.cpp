// Throughput of SHA-256 on 1 MiB buffers (SHA instructions and portable path)
// beside OpenSSL's in the same run, and the cost of an uncontended lock.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/base/host.h"
#include "platform/platform.h"

#ifdef QELT_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Times SHA-256 over one shared 1 MiB buffer, with the SHA instructions allowed and then with
// portable code forced, beside OpenSSL's digest where that is built in, and a lock and unlock pair
// on a mutex that no other thread holds. The buffer is filled on first use, ahead of the timed
// loops, so building it is not measured.
std::vector<uint8_t>& buffer() {
    static std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(1 << 20);
        for (size_t i = 0; i < v.size(); i++) v[i] = (uint8_t)(i * 131 + 7);
        return v;
    }();
    return b;
}

void BM_Sha256(benchmark::State& st) {
    // Arg 1 passes false and leaves the choice to the library, which may still lack the
    // instructions; the label tells the two cases apart.
    sha256_force_portable(st.range(0) == 0);
    auto& b = buffer();
    uint8_t out[32];
    for (auto _ : st) {
        sha256(b.data(), b.size(), out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)b.size());
    st.SetLabel(st.range(0) ? (sha256_uses_ni() ? "sha-ni" : "portable (no sha-ni)") : "portable");
    sha256_force_portable(0);
}
BENCHMARK(BM_Sha256)->Arg(1)->Arg(0);

#ifdef QELT_BENCH_OPENSSL
void BM_OpenSslSha256(benchmark::State& st) {
    auto& b = buffer();
    unsigned char out[32];
    unsigned int len = 0;
    for (auto _ : st) {
        EVP_Digest(b.data(), b.size(), out, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)b.size());
}
BENCHMARK(BM_OpenSslSha256);
#endif

void BM_MutexUncontended(benchmark::State& st) {
    PlatMutex m{};
    for (auto _ : st) {
        plat_mutex_lock(&m);
        plat_mutex_unlock(&m);
    }
}
BENCHMARK(BM_MutexUncontended);

}  // namespace

BENCHMARK_MAIN();
