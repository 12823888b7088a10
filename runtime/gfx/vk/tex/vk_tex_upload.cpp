// Bringing a texture's image up to date with its storage. Until uploads
// land a mirrored image keeps what its creation gave it (cleared or
// undefined) and no storage change is looked at.
#include "gfx/vk/device/vk.h"
#include "gfx/vk/tex/vk_tex_internal.h"

void make_fresh(Tex*) {}
void make_fresh_snap(Tex*) {}
