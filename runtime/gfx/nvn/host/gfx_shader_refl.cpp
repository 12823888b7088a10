// Shader reflection: the prepared reflection text of a shader and the facts
// read from its SPIR-V. The text is read by a small scanner, not a JSON
// reader: a key is its quoted name directly followed by a colon, the first
// occurrence wins, objects do not nest.
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx_shader_internal.h"

namespace {

// Fills a shader record from its reflection text and its SPIR-V words. gfx_shader_reflect runs the
// steps in a fixed order: the stage, the compute table, the four resource lists, the spec pairs, a
// few plain numbers and last the walk over the module. The order matters because add_res places
// compute resources with the help of the stage and the table. Each resource list is scanned twice
// by json_objects, first to count and size the array, then to append through add_res. Reflecting a
// record again replaces its earlier arrays, but a compute table already known is kept.
constexpr uint32_t OP_EXECUTION_MODE = 16;
constexpr uint32_t OP_TYPE_INT = 21;
constexpr uint32_t OP_TYPE_FLOAT = 22;
constexpr uint32_t OP_TYPE_VECTOR = 23;
constexpr uint32_t OP_TYPE_ARRAY = 28;
constexpr uint32_t OP_TYPE_POINTER = 32;
constexpr uint32_t OP_FUNCTION = 54;
constexpr uint32_t OP_VARIABLE = 59;
constexpr uint32_t OP_DECORATE = 71;
constexpr uint32_t DEC_BINDING = 33;
constexpr uint32_t DEC_LOCATION = 30;
constexpr uint32_t DEC_COMPONENT = 31;
constexpr uint32_t DEC_DESCRIPTOR_SET = 34;
constexpr uint32_t MODE_LOCAL_SIZE = 17;
constexpr uint32_t MODE_LOCAL_SIZE_ID = 38;
constexpr uint32_t OP_EXECUTION_MODE_ID = 331;
constexpr uint32_t OP_CONSTANT = 43;
constexpr uint32_t OP_SPEC_CONSTANT = 50;
constexpr uint32_t SC_INPUT = 1;
constexpr uint32_t SC_OUTPUT = 3;
// Limits the per-id table of reflect_spirv to about a million entries, whatever bound a module's
// header claims; facts about higher ids are skipped.
constexpr uint32_t ID_CAP = 1u << 20;

// The position in this list is the number stored in a resource's format field, so the order must
// not change: "R32Float" is 10. The search starts at 1, which leaves 0 for a name that is not
// listed.
const char* const fmt_names[40] = {
    "",                  "R8Unorm",           "R8Snorm",           "R8Uint",           "R8Sint",
    "R16Float",          "R16Unorm",          "R16Snorm",          "R16Uint",          "R16Sint",
    "R32Float",          "R32Uint",           "R32Sint",           "R8G8Unorm",        "R8G8Snorm",
    "R8G8Uint",          "R8G8Sint",          "R16G16Float",       "R16G16Unorm",      "R16G16Snorm",
    "R16G16Uint",        "R16G16Sint",        "R32G32Float",       "R32G32Uint",       "R32G32Sint",
    "R8G8B8A8Unorm",     "R8G8B8A8Snorm",     "R8G8B8A8Uint",      "R8G8B8A8Sint",     "R16G16B16A16Float",
    "R16G16B16A16Unorm", "R16G16B16A16Snorm", "R16G16B16A16Uint",  "R16G16B16A16Sint", "R32G32B32A32Float",
    "R32G32B32A32Uint",  "R32G32B32A32Sint",  "R10G10B10A2Unorm",  "R10G10B10A2Uint",  "R11G11B10Float",
};

bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value of key name in [o, e): the first character after the colon and
// the white space, or NULL when the key is not there.
const char* find_key(const char* o, const char* e, const char* name)
{
    size_t len = strlen(name);
    // A match needs two quotes and a colon besides the name, hence len + 3 characters below e.
    for (const char* p = o; p + len + 3 <= e; p++) {
        p = (const char*)memchr(p, '"', (size_t)(e - p));
        if (!p || p + len + 3 > e)
            break;
        // A string value equal to the name does not match, because no colon follows its closing
        // quote. The returned pointer can equal e when the text ends after the colon, so callers
        // test it before reading.
        if (p[1] == name[0] && memcmp(p + 1, name, len) == 0 && p[len + 1] == '"' && p[len + 2] == ':') {
            const char* v = p + len + 3;
            while (v < e && is_ws(*v))
                v++;
            return v;
        }
    }
    return nullptr;
}

// A decimal integer with an optional sign at p (below e); 1 when one was read.
int parse_int(const char* p, const char* e, int64_t* out, const char** end)
{
    bool neg = false;
    if (p < e && (*p == '-' || *p == '+'))
        neg = *p++ == '-';
    if (p >= e || *p < '0' || *p > '9')
        return 0;
    // Summed in unsigned arithmetic, where too many digits wrap instead of overflowing. For "-2,"
    // v is 2, the result 0 - 2 reads as -2, and *end points at the comma.
    uint64_t v = 0;
    while (p < e && *p >= '0' && *p <= '9')
        v = v * 10 + (uint64_t)(*p++ - '0');
    *out = (int64_t)(neg ? 0 - v : v);
    if (end)
        *end = p;
    return 1;
}

int64_t json_num(const char* o, const char* e, const char* name, int64_t def)
{
    const char* v = find_key(o, e, name);
    int64_t x;
    // The default also stands in for a value that is present but does not start like a number,
    // such as a quoted string.
    return v && parse_int(v, e, &x, nullptr) ? x : def;
}

// Exactly want unsigned numbers separated by commas (white space around them
// allowed) in the string s; 1 when they parse.
int parse_list(const char* s, uint32_t* out, int want)
{
    const char* e = s + strlen(s);
    const char* p = s;
    for (int i = 0; i < want; i++) {
        while (p < e && is_ws(*p))
            p++;
        if (p >= e || *p < '0' || *p > '9')
            return 0;
        uint64_t v = 0;
        while (p < e && *p >= '0' && *p <= '9') {
            // Checked after each digit, so v stays far below the 64-bit limit however long the
            // number is.
            v = v * 10 + (uint64_t)(*p++ - '0');
            if (v > 0xffffffffull)
                return 0;
        }
        out[i] = (uint32_t)v;
        while (p < e && is_ws(*p))
            p++;
        if (i + 1 < want) {
            if (p >= e || *p != ',')
                return 0;
            p++;
        }
    }
    // Text left over after the last number makes the list invalid. On failure out may already hold
    // some of the numbers.
    return p == e;
}

void read_spec(GfxShader* s, const char* js, const char* e)
{
    const char* p = find_key(js, e, "spec");
    if (!p || p >= e || *p != '[')
        return;
    // Two passes: count the pairs, then store them.
    for (int pass = 0; pass < 2; pass++) {
        // depth is 1 inside the outer array and 2 inside a pair; got counts the numbers of the
        // current pair. The text [[1,8],[2,4]] stores 1 * 65536 + 8 = 65544 and 2 * 65536 + 4 =
        // 131076.
        int n = 0, depth = 0, got = 0;
        int64_t num[2] = {0, 0};
        for (const char* q = p; q < e; q++) {
            if (*q == '[') {
                depth++;
                got = 0;
            } else if (*q == ']') {
                // Only inner arrays of exactly two numbers count. Both passes apply the same test,
                // so the second never stores more than the first allocated.
                if (depth == 2 && got == 2) {
                    if (pass == 1)
                        s->spec[n] = (uint32_t)((uint64_t)num[0] * 65536u + ((uint64_t)num[1] & 0xffff));
                    n++;
                }
                if (--depth == 0)
                    break;
                got = 3;   // numbers after a closed inner array are outside one
            } else if (depth == 2 && ((*q >= '0' && *q <= '9') || *q == '-' || *q == '+')) {
                int64_t v;
                const char* end;
                if (parse_int(q, e, &v, &end)) {
                    if (got < 2)
                        num[got] = v;
                    got++;
                    // The loop's own increment then lands on the character after the number, so
                    // its remaining digits are not taken as another number.
                    q = end - 1;
                }
            }
        }
        if (pass == 0) {
            if (n == 0)
                return;
            s->spec = (uint32_t*)calloc((size_t)n, sizeof(uint32_t));
            if (!s->spec)
                rt_fatal("gfx_shader: out of memory");
        } else {
            s->nspec = n;
        }
    }
}

// The compute table turned into byte offsets: t holds the seven counts and A to E are the starts
// of consecutive areas. Unless known is set, everything is zero and must not be used to place a
// resource.
struct CsTable {
    bool known;
    int64_t t[7];
    int64_t A, B, C, D, E;
};

CsTable table_of(const GfxShader* s)
{
    CsTable c{};
    c.known = s->stage == 5 && s->cs_known;
    if (!c.known)
        return c;
    for (int i = 0; i < 7; i++)
        c.t[i] = s->cs_table[i];
    // For the counts {2, 1, 3, 1, 4, 1, 1} the areas start at A = 16 + 16 = 32, B = 32 + 32 = 64,
    // C = 64 + 16 = 80, D = 80 + 24 = 104 and E = 104 + 16 = 120.
    c.A = 16 + 4 * c.t[4];
    c.B = c.A + 16 * c.t[0];
    c.C = c.B + 16 * c.t[1];
    c.D = c.C + 8 * c.t[2];
    c.E = c.D + 8 * (c.t[5] + c.t[6]);
    return c;
}

}  // namespace

void json_str(const char* o, const char* e, const char* name, char* buf, int n)
{
    if (n <= 0)
        return;
    buf[0] = 0;
    const char* v = find_key(o, e, name);
    if (!v || v >= e || *v != '"')
        return;
    int k = 0;
    // Longer values are cut to n - 1 characters. Escapes are not decoded: a backslash is copied
    // and the next quote ends the value. A missing key leaves buf empty.
    for (const char* p = v + 1; p < e && *p != '"' && k < n - 1; p++)
        buf[k++] = *p;
    buf[k] = 0;
}

int json_objects(const char* js, const char* name, void (*fn)(GfxShader*, int, const char*, const char*),
                 GfxShader* s, int kind)
{
    const char* e = js + strlen(js);
    const char* p = find_key(js, e, name);
    if (!p || p >= e || *p != '[')
        return 0;
    int count = 0;
    for (const char* q = p + 1; q < e; q++) {
        if (*q == ']')
            break;
        if (*q != '{')
            continue;
        // The first closing brace ends the object. fn gets the range from the opening brace up to,
        // not including, the closing one, so its key searches cannot reach the next object.
        const char* end = (const char*)memchr(q, '}', (size_t)(e - q));
        if (!end)
            break;
        if (fn)
            fn(s, kind, q, end);
        count++;
        q = end;
    }
    return count;
}

void add_res(GfxShader* s, int kind, const char* o, const char* e)
{
    // Appends one resource to s->res[kind]; the array must already have room, which the counting
    // pass provides. Handles count 4-byte words, so they are multiplied by 4 to compare them with
    // byte offsets.
    GfxShaderRes r{};
    r.binding = (uint16_t)json_num(o, e, "binding", 0);
    CsTable t = table_of(s);
    if (kind == 0) {
        r.slot = (int16_t)json_num(o, e, "slot", -1);
        r.flags = (uint8_t)json_num(o, e, "flags", 0);
        r.handle = (uint16_t)json_num(o, e, "reads", 0);
        r.count = 1;
    } else if (kind == 1) {
        r.slot = (int16_t)json_num(o, e, "slot", -1);
        r.flags = (uint8_t)json_num(o, e, "flags", 0);
        // The default 255 becomes -1 in the signed 8-bit field, so a missing cb_slot never looks
        // like slot 0.
        r.cbuf_slot = (int8_t)json_num(o, e, "cb_slot", 255);
        r.handle = (uint16_t)json_num(o, e, "cb_offset", 0);
        r.count = 1;
        // With A = 32 and B = 64, a cb_offset of 12 is byte 48, 16 bytes into the first area, and
        // becomes (528 + 16) / 4 = 136. The masking rounds down to the start of a 16-byte entry.
        if (t.known && r.cbuf_slot == 0) {
            // Compute tables move into the graphics layout of storage addresses.
            int64_t h = (int64_t)r.handle * 4;
            if (h >= t.A && h < t.B)
                r.handle = (uint16_t)((528 + ((h - t.A) & ~(int64_t)15)) / 4);
            else if (h >= t.B && h < t.B + 16 * t.t[1])
                r.handle = (uint16_t)((784 + ((h - t.B) & ~(int64_t)15)) / 4);
        }
    } else {
        bool image = kind == 3;
        char fmt[32];
        json_str(o, e, "format", fmt, sizeof fmt);
        for (int i = 1; i < 40; i++)
            if (strcmp(fmt, fmt_names[i]) == 0)
                r.format = (uint8_t)i;
        const char* sep = find_key(o, e, "separate");
        r.separate = sep && sep < e && *sep == 't';
        r.type = (uint16_t)json_num(o, e, "type", 0);
        r.flags = (uint8_t)json_num(o, e, "flags", 0);
        r.cbuf_slot = (int8_t)json_num(o, e, "cbuf_slot", 255);
        r.handle = (uint16_t)json_num(o, e, "handle", 0);
        r.count = (uint16_t)json_num(o, e, "array", 1);
        // -2 means the text has no sampler key, which the code below must tell apart from a
        // sampler value that is there.
        int sampler = (int)json_num(o, e, "sampler", -2);
        r.slot = -1;
        r.samp_slot = -1;
        bool done = false;
        // Here slots follow from fixed byte ranges of 8-byte entries: 32 to 287 for combined
        // textures, 288 to 359 for images, 360 to 1383 for separate textures, numbered from 32. A
        // combined texture with handle 10 is byte 40, slot 1; a separate one with handle 92 is
        // byte 368, slot 33. Handles outside their range keep slot -1.
        if (r.cbuf_slot < 0 || r.cbuf_slot == 2) {
            int64_t h = ((int64_t)r.handle * 4) % 65536;
            if (image) {
                if (h >= 288 && h < 360)
                    r.slot = (int16_t)((h - 288) / 8);
            } else if (r.separate || sampler != -2) {
                if (h >= 360 && h < 1384)
                    r.slot = (int16_t)((h - 360) / 8 + 32);
            } else {
                if (h >= 32 && h < 288)
                    r.slot = (int16_t)((h - 32) / 8);
                // A combined texture has no sampler of its own to place, so the sampler and
                // compute steps are skipped.
                done = true;
            }
        }
        if (!done) {
            if (sampler >= 0) {
                // Word 346 is byte 1384, right behind the separate textures; samplers take two
                // words each, so 350 gives sampler slot 2.
                if (r.cbuf_slot == 2 && sampler > 345)
                    r.samp_slot = (int16_t)((sampler - 346) / 2);
                else if (t.known && r.cbuf_slot == 0)
                    r.samp_slot = (int16_t)((4 * (int64_t)sampler - t.C) / 8 - t.t[2] - t.t[5]);
            }
            if (t.known && r.cbuf_slot == 0) {
                int64_t h = (int64_t)r.handle * 4;
                // This range has to be tested before the next one, which runs from C to E and
                // contains it. With C = 80 and D = 104, handle 26 is byte 104 and gets slot 32,
                // while handle 22 is byte 88 and gets slot 1.
                if (!image && h >= t.D && h < t.D + 8 * t.t[5])
                    r.slot = (int16_t)((h - t.D) / 8 + 32);
                else if (!image && h >= t.C && h < t.E)
                    r.slot = (int16_t)((h - t.C) / 8);
                else if (image && h >= t.E && h < t.E + 8 * t.t[3])
                    r.slot = (int16_t)((h - t.E) / 8);
            }
        }
    }
    s->res[kind][s->nres[kind]++] = r;
}

namespace {

// What the walk knows about one SPIR-V id. The table starts zeroed, so an id whose declaration was
// not understood reads as float with an unknown component count.
struct IdInfo {
    uint32_t loc1;      // location + 1, 0 when none
    uint32_t pointee;   // pointer types: the pointee type
    uint8_t cls;        // numeric class of a type: 0 float, 1 signed, 2 unsigned
    uint8_t comps;      // component count of a type, 0 when unknown
    uint8_t packed;     // carries a Component decoration
    uint8_t is_type;
    uint8_t has_value;  // a 32-bit scalar constant (or its specialisation default)
    uint32_t value;
};

void reflect_spirv(GfxShader* s)
{
    // These defaults stand when the words are absent, as for a released shader, or when the module
    // names no workgroup size that can be resolved.
    s->local[0] = s->local[1] = s->local[2] = 1;
    s->binding_mask = 0;
    s->binding_known = 0;
    const uint32_t* w = s->spirv.load(std::memory_order_relaxed);
    uint64_t n = s->words;
    if (!w || n < 5)
        return;
    // Word 3 of the five-word header is the id bound; every index into ids below is checked
    // against it.
    uint32_t bound = w[3] < ID_CAP ? w[3] : ID_CAP;
    IdInfo* ids = (IdInfo*)calloc(bound ? bound : 1, sizeof(IdInfo));
    if (!ids)
        return;
    // One walk over the declarations (everything this reads precedes the
    // first function): the Binding decorations are kept and matched against
    // the set-2 ids (the first 16 in order) at the end.
    uint32_t set2[16];
    int nset2 = 0;
    std::vector<std::pair<uint32_t, uint32_t>> binds;
    // Newer compilers name the workgroup size by constant ids (LocalSizeId);
    // the constants come after the execution modes, so they are resolved at
    // the end of the walk.
    uint32_t size_ids[3] = {};
    bool by_id = false;
    for (uint64_t i = 5; i < n;) {
        // An instruction's first word holds its length in the upper half and its opcode in the
        // lower: 0x00040047 is a decoration of 4 words. A length of 0 would never advance and one
        // past the end would read beyond the module, so both stop the walk.
        uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        if (count == 0 || count > n - i || op == OP_FUNCTION)
            break;
        const uint32_t* in = w + i;
        if (op == OP_EXECUTION_MODE && count == 6 && in[2] == MODE_LOCAL_SIZE) {
            s->local[0] = in[3];
            s->local[1] = in[4];
            s->local[2] = in[5];
        } else if (op == OP_EXECUTION_MODE_ID && count == 6 && in[2] == MODE_LOCAL_SIZE_ID) {
            memcpy(size_ids, in + 3, sizeof size_ids);
            by_id = true;
        } else if ((op == OP_CONSTANT || op == OP_SPEC_CONSTANT) && count == 4 && in[2] < bound) {
            ids[in[2]].has_value = 1;
            ids[in[2]].value = in[3];
        } else if (op == OP_DECORATE && count >= 3) {
            uint32_t id = in[1], dec = in[2];
            if (dec == DEC_BINDING && count >= 4) {
                binds.push_back({id, in[3]});
            } else if (dec == DEC_DESCRIPTOR_SET && count >= 4) {
                if (in[3] == 2 && nset2 < 16)
                    set2[nset2++] = id;
            } else if (dec == DEC_LOCATION && count >= 4 && id < bound) {
                // Stored plus one so that location 0 differs from no location. Decorations precede
                // types and variables in a module, so the value is ready when the variable is met.
                ids[id].loc1 = in[3] + 1;
            } else if (dec == DEC_COMPONENT && id < bound) {
                ids[id].packed = 1;
            }
        } else if (op == OP_TYPE_INT && count >= 4 && in[1] < bound) {
            IdInfo& t = ids[in[1]];
            t.pointee = 0;
            // The last operand is the signedness: 1 gives class 1, 0 gives class 2.
            t.cls = (uint8_t)(in[3] ? 1 : 2);
            t.comps = 1;
            t.is_type = 1;
        } else if (op == OP_TYPE_FLOAT && count >= 3 && in[1] < bound) {
            ids[in[1]].cls = 0;
            ids[in[1]].comps = 1;
            ids[in[1]].is_type = 1;
        } else if ((op == OP_TYPE_VECTOR || op == OP_TYPE_ARRAY) && count >= 4 && in[1] < bound) {
            // An array takes class and component count from its element type, so an array of
            // 3-vectors reports 3, not its length.
            uint8_t cls = in[2] < bound ? ids[in[2]].cls : 0;
            uint8_t comps;
            if (op == OP_TYPE_VECTOR)
                comps = (uint8_t)in[3];
            else
                comps = in[2] < bound ? ids[in[2]].comps : 0;
            ids[in[1]].cls = cls;
            ids[in[1]].comps = comps;
            ids[in[1]].is_type = 1;
        } else if (op == OP_TYPE_POINTER && count >= 4 && in[1] < bound) {
            ids[in[1]].pointee = in[3];
        } else if (op == OP_VARIABLE && count >= 4 && (in[3] == SC_INPUT || in[3] == SC_OUTPUT) &&
                   in[2] < bound) {
            uint32_t loc1 = ids[in[2]].loc1;
            // Locations 0 to 31 are kept, as the masks have 32 bits and the in and out arrays 32
            // entries. A second variable at the same location replaces the first one's entry.
            if (loc1 >= 1 && loc1 <= 32) {
                uint32_t loc = loc1 - 1;
                uint32_t ptr = in[1];
                uint32_t t = ptr < bound ? ids[ptr].pointee : 0;
                GfxShaderIo io{};
                io.type = t && t < bound ? ids[t].cls : 0;
                // A type without a known component count is reported with 4 components.
                io.comps = t && t < bound && ids[t].comps ? ids[t].comps : 4;
                io.packed = ids[in[2]].packed;
                if (in[3] == SC_INPUT) {
                    s->in_mask |= 1u << loc;
                    s->in[loc] = io;
                } else {
                    s->out_mask |= 1u << loc;
                    s->out[loc] = io;
                }
            }
        }
        i += count;
    }
    // All three ids must name known constants, or the size is left as it was. For specialisation
    // constants this takes the default value.
    if (by_id && size_ids[0] < bound && size_ids[1] < bound && size_ids[2] < bound && ids[size_ids[0]].has_value &&
        ids[size_ids[1]].has_value && ids[size_ids[2]].has_value)
        for (int k = 0; k < 3; k++)
            s->local[k] = ids[size_ids[k]].value;
    bool complete = true;
    // Matched only now because an id's set decoration may come after its binding decoration.
    for (const auto& b : binds) {
        bool global = false;
        for (int k = 0; k < nset2; k++)
            global |= set2[k] == b.first;
        if (global)
            continue;
        // The mask has one bit for each binding 0 to 63. A higher one cannot be recorded, so
        // binding_known stays 0 to tell that the mask is not the full list.
        if (b.second > 63)
            complete = false;
        else
            s->binding_mask |= 1ull << b.second;
    }
    s->binding_known = complete ? 1 : 0;
    free(ids);
}

}  // namespace

void gfx_shader_reflect(GfxShader* s)
{
    const char* js = s->reflection ? s->reflection : "";
    const char* e = js + strlen(js);
    char stage[8];
    json_str(js, e, "stage", stage, sizeof stage);
    // Any other stage name counts as the vertex side, task and mesh included; mesh_kind then tells
    // those two apart.
    s->stage = strcmp(stage, "cs") == 0 ? 5 : strcmp(stage, "ps") == 0 ? 4 : 0;
    s->mesh_kind = strcmp(stage, "task") == 0 ? 1 : strcmp(stage, "mesh") == 0 ? 2 : 0;

    s->mesh_output = GfxMeshOutput{};
    if (s->mesh_kind == 2) {
        char buf[64];
        uint32_t v[3];
        json_str(js, e, "mesh_output", buf, sizeof buf);
        // A list that fails to parse or leaves these ranges keeps mesh_output zeroed. "64, 126,
        // 12" is accepted, while 14 as the last number is not, being no multiple of 4.
        if (parse_list(buf, v, 3) && v[0] >= 1 && v[0] <= 768 && v[1] >= 1 && v[1] <= 256 && v[2] >= 4 &&
            v[2] <= 68 && v[2] % 4 == 0)
            s->mesh_output = GfxMeshOutput{v[0], v[1], v[2], 1};
    }
    // A variant arrives with the table already copied from its origin, and that copy is not read
    // again from the text.
    if (s->stage == 5 && !s->cs_known) {
        char buf[128];
        uint32_t v[7];
        json_str(js, e, "cs_table", buf, sizeof buf);
        if (parse_list(buf, v, 7)) {
            for (int i = 0; i < 7; i++)
                s->cs_table[i] = (uint8_t)v[i];
            s->cs_known = 1;
        }
    }
    static const char* const kinds[4] = {"cbufs", "sbufs", "textures", "images"};
    for (int k = 0; k < 4; k++) {
        free(s->res[k]);
        // The count must go back to 0 before the second scan, since add_res appends at nres.
        s->nres[k] = 0;
        int n = json_objects(js, kinds[k], nullptr, s, k);
        // At least one entry is allocated because calloc of zero may return NULL, which the next
        // test would take for lack of memory.
        s->res[k] = (GfxShaderRes*)calloc((size_t)(n ? n : 1), sizeof(GfxShaderRes));
        if (!s->res[k])
            rt_fatal("gfx_shader: out of memory");
        json_objects(js, kinds[k], add_res, s, k);
    }
    // read_spec returns without touching these fields when there are no pairs, so old values have
    // to be cleared first.
    free(s->spec);
    s->spec = nullptr;
    s->nspec = 0;
    read_spec(s, js, e);
    s->first_store = s->stage == 5 ? (int)json_num(js, e, "first_store", 0) : 0;
    s->first_store_indirect = s->first_store != 0 && json_num(js, e, "first_store_indirect", 0) == 1;
    s->bindless = (int)json_num(js, e, "bindless", 0);
    s->int_inputs = (uint32_t)json_num(js, e, "int_inputs", 0);
    s->raw_outputs = (uint32_t)json_num(js, e, "raw_outputs", 0);

    // reflect_spirv only adds bits to the masks, and adds none without words, so they must start
    // at 0.
    s->in_mask = s->out_mask = 0;
    memset(s->in, 0, sizeof s->in);
    memset(s->out, 0, sizeof s->out);
    reflect_spirv(s);
}

// Collects the ids decorated with descriptor set 2, in module order, and returns how many were
// stored, at most cap. Unlike reflect_spirv it does not stop at the first function. It checks
// instruction lengths the same way, so a damaged module yields the ids found up to that point.
int gfx_spirv_global_ids(const uint32_t* w, uint64_t n, uint32_t* ids, int cap)
{
    int found = 0;
    if (!w || n < 5)
        return 0;
    for (uint64_t i = 5; i < n && found < cap;) {
        uint32_t count = w[i] >> 16;
        if (count == 0 || count > n - i)
            break;
        if ((w[i] & 0xffff) == OP_DECORATE && count >= 4 && w[i + 2] == DEC_DESCRIPTOR_SET && w[i + 3] == 2)
            ids[found++] = w[i + 1];
        i += count;
    }
    return found;
}
