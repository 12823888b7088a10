// Under helgrind (the support.ubsan_helgrind row), two threads making virtual
// calls on the same classes at once must report no race: UBSan's vptr check
// reads and fills its type cache from both without a lock, by design, and
// that cache is the sanitizer's, not ours (helgrind_ubsan.cpp,
// cmake/helgrind.supp). Were it reported, every helgrind row whose threads
// end together (each std::thread state's destructor is such a call) would
// fail now and then.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const = 0;
};
struct Tri : Shape {
    int sides() const override { return 3; }
};
struct Quad : Shape {
    int sides() const override { return 4; }
};
struct Pent : Shape {
    int sides() const override { return 5; }
};

TEST(UbsanTypeCache, TwoThreadsCallingVirtualsAtOnceRaceOnNothingOfOurs)
{
    std::vector<std::unique_ptr<Shape>> shapes;
    for (int i = 0; i < 8; i++) {
        shapes.push_back(std::make_unique<Tri>());
        shapes.push_back(std::make_unique<Quad>());
        shapes.push_back(std::make_unique<Pent>());
    }
    auto count = [&](long* out) {
        long n = 0;
        for (int r = 0; r < 200; r++)
            for (const auto& s : shapes)
                n += s->sides();
        *out = n;
    };
    long a = 0, b = 0;
    std::thread t1(count, &a), t2(count, &b);
    t1.join();
    t2.join();
    EXPECT_EQ(a, 200L * 8 * (3 + 4 + 5));
    EXPECT_EQ(b, a);
}

}  // namespace
