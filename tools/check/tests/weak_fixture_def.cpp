// The definitions the weak references of weak_fixture_main.cpp meet.
#include <stdint.h>

void seam_fn(const uint8_t* p) { (void)p; }

namespace {
volatile int seam_var;
}

void resolved_fn(int v) { seam_var = v; }

int def_uses(void) { return seam_var; }
