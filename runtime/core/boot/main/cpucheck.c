/* The processor check. Compiled for baseline x86-64 and run as the first
 * constructor of the executable, so that a processor without AVX2, FMA or
 * BMI2 gets a message instead of an illegal-instruction fault somewhere in
 * the runtime. */
#include <stdio.h>
#include <unistd.h>

void rt_message_box(const char* text);

__attribute__((constructor(101))) static void require_x86_64_v3(void)
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
        __builtin_cpu_supports("bmi2"))
        return;
    static const char text[] =
        "This processor lacks AVX2, which Qelt needs (Intel from 2013, AMD from 2015).";
    fprintf(stderr, "cpu: %s\n", text);
    fflush(stderr);
    rt_message_box(text);
    _exit(3);
}
