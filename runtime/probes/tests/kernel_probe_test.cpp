// The verdict of the kernel self-test's virtual-core check, from round figures
// made up for each case: a fault of the kernel fails it, a host too busy to
// run six workers at once only leaves it unchecked.
#include <gtest/gtest.h>

#include "probes/probes.h"

namespace {

using V = ProbeCoreVerdict;

struct Case {
    const char* what;
    ProbeCoreRound rounds[5];
    int n;
    unsigned cpus;
    int free_cores;
    V want;
};

const Case kCases[] = {
    {"six at once in the first round", {{6, 6, 0}}, 1, 15, 0, V::ok},
    {"six at once only in the last of five", {{5, 6, 0}, {4, 6, 0}, {5, 6, 0}, {3, 6, 0}, {6, 6, 0}}, 5, 15, 0, V::ok},
    {"never six at once, six held: a busy host", {{5, 6, 0}, {4, 6, 0}, {5, 6, 0}, {3, 6, 0}, {5, 6, 0}}, 5, 15, 0,
     V::busy},
    {"never six at once and never six held: the kernel", {{5, 5, 0}, {5, 5, 0}, {5, 5, 0}, {5, 5, 0}, {5, 5, 0}}, 5,
     15, 0, V::fault},
    {"seven at once", {{7, 6, 0}}, 1, 15, 0, V::fault},
    {"seven held", {{6, 7, 0}}, 1, 15, 0, V::fault},
    {"a clash in an early round, six later", {{5, 6, 1}, {6, 6, 0}}, 2, 15, 0, V::fault},
    {"a clash on a busy host is still a fault", {{5, 6, 0}, {5, 6, 2}, {5, 6, 0}, {5, 6, 0}, {5, 6, 0}}, 5, 15, 0,
     V::fault},
    {"six host CPUs: fewer at once is fine", {{4, 6, 0}}, 1, 6, 0, V::ok},
    {"four host CPUs: fewer at once is fine", {{4, 6, 0}}, 1, 4, 0, V::ok},
    {"four host CPUs, seven at once", {{7, 6, 0}}, 1, 4, 0, V::fault},
    {"seven host CPUs, never six at once", {{5, 6, 0}, {5, 6, 0}, {5, 6, 0}, {5, 6, 0}, {5, 6, 0}}, 5, 7, 0, V::busy},
    {"QELT_FREE_CORES: not checked, even with seven at once", {{7, 7, 3}}, 1, 15, 1, V::not_checked},
    {"no round at all", {}, 0, 15, 0, V::fault},
};

TEST(ProbeKernelCores, VerdictOverTheRounds)
{
    for (const Case& k : kCases)
        EXPECT_EQ((int)probe_core_verdict(k.rounds, k.n, k.cpus, k.free_cores), (int)k.want) << k.what;
}

}  // namespace
