// The checked header read every reader of the op stream uses.
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"

const op_hdr* nvn_op_check(const void* p, const char* reader)
{
    const op_hdr* h = (const op_hdr*)p;
    if (h->size < 8 || (h->size & 7) || h->op >= OP_COUNT)
        rt_fatal("%s: corrupt op stream at %p: op %u size %u", reader, p, h->op, h->size);
    return h;
}

#include "gfx/nvn/procs/nvn.h"
NVN_LINKED(nvn_ops);
