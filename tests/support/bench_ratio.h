// A benchmark's product path and its baseline timed in the same run: each
// iteration runs one after the other, and the counters give each one's time
// per run and their ratio (product / baseline), so that a busy machine moves
// both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

template <class Product, class Baseline>
void bench_against(benchmark::State& st, Product&& product, Baseline&& baseline)
{
    using clk = std::chrono::steady_clock;
    clk::duration t_product{}, t_baseline{};
    for (auto _ : st) {
        clk::time_point t0 = clk::now();
        baseline();
        benchmark::ClobberMemory();
        clk::time_point t1 = clk::now();
        product();
        benchmark::ClobberMemory();
        t_baseline += t1 - t0;
        t_product += clk::now() - t1;
    }
    double n = st.iterations() ? (double)st.iterations() : 1.0;
    double p = std::chrono::duration<double, std::micro>(t_product).count() / n;
    double b = std::chrono::duration<double, std::micro>(t_baseline).count() / n;
    st.counters["product_us"] = p;
    st.counters["baseline_us"] = b;
    st.counters["ratio"] = b > 0 ? p / b : 0.0;
}
