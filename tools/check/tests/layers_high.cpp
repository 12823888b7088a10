// The upper layer of the layer check's fixture: calls down (low_fn), which
// is allowed, and defines what the lower layer calls up into.
int low_fn(int x);

int high_fn(int x) { return x * 2; }

int high_weak(int x) { return x - 1; }

int high_entry(int x) { return low_fn(x); }
