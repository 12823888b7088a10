// The executable's entry. Everything happens in rt_main().
#include "core/boot/modes.h"

int main(int argc, char** argv)
{
    return rt_main(argc, argv);
}
