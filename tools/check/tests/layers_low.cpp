// The lower layer of the layer check's fixture: one call up (high_fn), one
// call inside its own layer (low_own), and a weak reference up (high_weak).
int high_fn(int x);
int high_weak(int x) __attribute__((weak));

int low_own(int x) { return x + 1; }

int low_fn(int x) { return high_fn(low_own(x)) + (high_weak ? high_weak(x) : 0); }
