// A program with one weak reference of each kind the weak-symbol check tells
// apart; weak_fixture_def.cpp holds the definitions. The expected verdicts are
// in test_weak_symbols.py.
void listed_hook(int) __attribute__((weak));     // unresolved, listed
void unlisted_hook(void) __attribute__((weak));  // unresolved, not listed
extern int unlisted_obj __attribute__((weak));   // an object, unresolved, not listed
void seam_fn(const void*) __attribute__((weak)); // defined with other parameters
int seam_var(void) __attribute__((weak));        // defined as a variable
void resolved_fn(int) __attribute__((weak));     // defined as declared

int def_uses(void);

int main()
{
    int r = def_uses();
    if (listed_hook)
        listed_hook(1);
    if (unlisted_hook)
        unlisted_hook();
    if (&unlisted_obj)
        r += unlisted_obj;
    if (seam_fn)
        seam_fn(nullptr);
    if (seam_var)
        r += seam_var();
    if (resolved_fn)
        resolved_fn(2);
    return r == 12345;
}
