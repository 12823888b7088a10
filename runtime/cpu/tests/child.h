// Runs a body in a forked child (dispatch and host-function state is built
// once per process) and checks it from the parent: CHECK failures end the
// child with 1 and a message.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            _exit(1);                                                                \
        }                                                                            \
    } while (0)

// Runs f in a child that must end with 0 (all checks passed).
template <class F>
void in_child(F f)
{
    EXPECT_EXIT(
        {
            f();
            fflush(stdout);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs f in a child that must end through rt_fatal (70) with a line matching regex.
template <class F>
void fatal_in_child(F f, const char* regex)
{
    EXPECT_EXIT(
        {
            f();
            _exit(0);
        },
        ::testing::ExitedWithCode(70), regex);
}
