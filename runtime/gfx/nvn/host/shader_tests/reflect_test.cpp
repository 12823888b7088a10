// Reflection: what the scanner takes from a reflection text, and what the
// SPIR-V walk finds in modules compiled from GLSL whose interface is known
// from its source.
#include "shader_test_util.h"

namespace {

// A record as the loader makes it: the text, no SPIR-V unless given, an
// optional compute table from a control block.
struct Reflected {
    // Owned here from the constructor to the destructor. Tests keep the wrapper as a local, so the
    // record lives until the end of the enclosing block.
    GfxShader* s;
    explicit Reflected(const std::string& js, const Bytes& spv = {}, const uint8_t* table = nullptr)
    {
        s = gfx_shader_alloc();
        // The record gets its own copy of the text, as it does of the words below, so callers may
        // pass temporaries. The stored size leaves out the terminating zero.
        s->reflection = strdup(js.c_str());
        s->reflection_size = js.size();
        // With no module the word pointer and count stay as the allocator left them, which is how
        // the tests that only need text run.
        if (!spv.empty()) {
            uint32_t* w = (uint32_t*)malloc(spv.size());
            memcpy(w, spv.data(), spv.size());
            s->spirv.store(w);
            // Counted in 32-bit words, not bytes: a 16-byte module gives 4.
            s->words = spv.size() / 4;
        }
        // Marking the table as known before reflecting is what makes it win over a "cs_table" in
        // the text.
        if (table) {
            memcpy(s->cs_table, table, 7);
            s->cs_known = 1;
        }
        // Comes last because it works from the text, the words and the table stored above.
        gfx_shader_reflect(s);
    }
    ~Reflected() { gfx_shader_free(s); }
    // The kinds are 0 for cbufs, 1 for sbufs, 2 for textures and 3 for images; i follows the order
    // of the objects in the text.
    const GfxShaderRes& res(int kind, int i = 0) const { return s->res[kind][i]; }
};

// White space after the colon is skipped, but a space before it hides the key. Stage 0 is both the
// value for "vs" and what remains when nothing usable is found, so task and mesh are told apart by
// mesh_kind alone.
TEST(ShaderReflect, StageKeyNeedsTheColonRightAfterTheQuote)
{
    struct Case {
        const char* js;
        int stage, mesh_kind;
    } cases[] = {
        {R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0"})", 5, 0},
        {"{\"stage\":\n\t \"cs\",\"cs_table\":\"0,0,0,0,0,0,0\"}", 5, 0},
        {R"({"stage" :"cs"})", 0, 0},  // not a key for the scanner
        {R"({"stage":"ps"})", 4, 0},
        {R"({"stage":"vs"})", 0, 0},
        {R"({"stage":"task"})", 0, 1},
        {R"({"stage":"mesh"})", 0, 2},
        {R"({"stage":"gs"})", 0, 0},
        {R"({"stage":5})", 0, 0},  // not a string
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.js);
        Reflected r(c.js);
        EXPECT_EQ(r.s->stage, c.stage);
        EXPECT_EQ(r.s->mesh_kind, c.mesh_kind);
    }
}

// The three numbers are taken together or not at all: one bad number brings back the whole default
// 32, 64, 68 with version 0. The rows sit on the edges: 768 vertices and 256 primitives pass while
// 769 and 257 fail, and 18 words fail although 18 lies between the accepted 4 and 68.
TEST(ShaderReflect, MeshOutputLimits)
{
    struct Case {
        const char* value;
        GfxMeshOutput want;
    } cases[] = {
        {"768,256,68", {768, 256, 68, 1}},
        {"1,1,4", {1, 1, 4, 1}},
        {"769,256,68", {32, 64, 68, 0}},
        {"64,257,68", {32, 64, 68, 0}},
        {"64,126,18", {32, 64, 68, 0}},
        {"64,126,72", {32, 64, 68, 0}},
        {"64,126,0", {32, 64, 68, 0}},
        {"0,126,68", {32, 64, 68, 0}},
        {"64,126", {32, 64, 68, 0}},
        {"64,126,68,4", {32, 64, 68, 0}},
        {"64,x,68", {32, 64, 68, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Reflected r(std::string(R"({"stage":"mesh","mesh_output":")") + c.value + "\"}");
        GfxMeshOutput m = gfx_shader_mesh_output(r.s);
        EXPECT_EQ(m.vertices, c.want.vertices);
        EXPECT_EQ(m.primitives, c.want.primitives);
        EXPECT_EQ(m.vertex_words, c.want.vertex_words);
        EXPECT_EQ(m.version, c.want.version);
    }
    // Only mesh shaders carry limits.
    Reflected task(R"({"stage":"task","mesh_output":"64,126,68"})");
    // The value itself would be in range, so version 0 here can only come from the stage.
    EXPECT_EQ(gfx_shader_mesh_output(task.s).version, 0u);
    // A null record is allowed and gives the defaults.
    EXPECT_EQ(gfx_shader_mesh_output(nullptr).vertices, 32u);
}

// Each pair becomes one word, the first number in the upper 16 bits and the second in the lower:
// [1,16] gives 65536 + 16 = 65552.
TEST(ShaderReflect, SpecWordsTakeOnlyPairs)
{
    Reflected r(R"({"stage":"ps","spec":[[1,16],[2,32,4],[3,48]]})");
    ASSERT_EQ(r.s->nspec, 2);
    EXPECT_EQ(r.s->spec[0], (1u << 16) | 16);
    // The triple [2,32,4] is dropped without leaving a gap, so [3,48] moves up to index 1.
    EXPECT_EQ(r.s->spec[1], (3u << 16) | 48);
    // The offset keeps its low 16 bits; numbers outside the inner arrays are ignored.
    Reflected big(R"({"stage":"ps","spec":[7,[21,65540],[4,8]]})");
    ASSERT_EQ(big.s->nspec, 2);
    // 65540 is 65536 + 4, so 4 remains and the carry does not reach the 21 in the upper half.
    EXPECT_EQ(big.s->spec[0], (21u << 16) | 4);
    EXPECT_EQ(big.s->spec[1], (4u << 16) | 8);
    // A missing key, an empty array, a lone number and a string that merely looks like an array
    // all count as no entries.
    for (const char* none : {R"({"stage":"ps"})", R"({"stage":"ps","spec":[]})", R"({"stage":"ps","spec":[[1]]})",
                             R"({"stage":"ps","spec":"[[1,2]]"})"}) {
        Reflected n(none);
        EXPECT_EQ(n.s->nspec, 0) << none;
    }
}

// Handles count 4-byte words and a slot takes 8 bytes, so two neighbouring handles share a slot.
// Textures start at byte 32: handle 71 is byte 284, and (284 - 32) / 8 gives 31. Separate textures
// start at byte 360 with slot 32: handle 345 is byte 1380, and 32 + 1020 / 8 gives 159. Images
// start at byte 288 and samplers at byte 1384.
TEST(ShaderReflect, GraphicsTextureImageAndSamplerSlots)
{
    struct Case {
        int kind;           // 2 texture, 3 image
        const char* obj;
        // Here -1 means that the handle falls outside the range for its kind or is read from
        // another constant buffer.
        int slot, samp_slot;
    } cases[] = {
        {2, R"({"binding":1,"handle":8})", 0, -1},
        {2, R"({"binding":1,"handle":71})", 31, -1},
        {2, R"({"binding":1,"handle":72})", -1, -1},
        {2, R"({"binding":1,"handle":7})", -1, -1},
        {2, R"({"binding":1,"separate":true,"handle":90})", 32, -1},
        {2, R"({"binding":1,"separate":true,"handle":345})", 159, -1},
        {2, R"({"binding":1,"separate":true,"handle":346})", -1, -1},
        {2, R"({"binding":1,"separate":false,"handle":90})", -1, -1},
        {2, R"({"binding":1,"cbuf_slot":2,"handle":8})", 0, -1},
        {2, R"({"binding":1,"cbuf_slot":3,"handle":8})", -1, -1},
        {2, R"({"binding":1,"handle":16392})", 0, -1},  // byte 65568: taken modulo 65536
        {3, R"({"binding":1,"handle":72})", 0, -1},
        {3, R"({"binding":1,"handle":89})", 8, -1},
        {3, R"({"binding":1,"handle":90})", -1, -1},
        {3, R"({"binding":1,"handle":71})", -1, -1},
        {2, R"({"binding":1,"separate":true,"cbuf_slot":2,"handle":90,"sampler":346})", 32, 0},
        {2, R"({"binding":1,"separate":true,"cbuf_slot":2,"handle":92,"sampler":348})", 33, 1},
        {2, R"({"binding":1,"separate":true,"cbuf_slot":2,"handle":92,"sampler":345})", 33, -1},
        {2, R"({"binding":1,"cbuf_slot":2,"handle":94,"sampler":-1})", 34, -1},  // a sampler value makes it separate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.obj);
        // The kind picks the array's key, and the single object in it makes the expected count 1.
        std::string js = std::string(R"({"stage":"ps",")") + (c.kind == 2 ? "textures" : "images") + "\":[" +
                         c.obj + "]}";
        Reflected r(js);
        ASSERT_EQ(r.s->nres[c.kind], 1);
        EXPECT_EQ(r.res(c.kind).slot, c.slot);
        EXPECT_EQ(r.res(c.kind).samp_slot, c.samp_slot);
    }
}

TEST(ShaderReflect, ComputeSlotsFollowTheResourceTable)
{
    // Table t0..t6 = 2 sbufs, 1 sbuf, 3 textures, 2 images, 4 words skipped,
    // 2 textures from slot 32, 1 sampler. By hand: A = 16 + 16 = 32,
    // B = 32 + 32 = 64, C = 64 + 16 = 80, D = 80 + 24 = 104, E = 104 + 24 = 128.
    const uint8_t table[7] = {2, 1, 3, 2, 4, 2, 1};
    // Handles and cb_offset are both in 4-byte words, so each is multiplied by 4 before it is
    // compared with the byte positions worked out above.
    std::string js = R"({"stage":"cs",)"
                     R"("textures":[{"cbuf_slot":0,"handle":20},{"cbuf_slot":0,"handle":24},)"
                     R"({"cbuf_slot":0,"handle":26},{"cbuf_slot":0,"handle":32},)"
                     R"({"cbuf_slot":0,"handle":28,"separate":true,"sampler":30}],)"
                     R"("images":[{"cbuf_slot":0,"handle":32},{"cbuf_slot":0,"handle":34},{"cbuf_slot":0,"handle":36}],)"
                     R"("sbufs":[{"cb_slot":0,"cb_offset":8},{"cb_slot":0,"cb_offset":13},{"cb_slot":0,"cb_offset":16},)"
                     R"({"cb_slot":0,"cb_offset":20},{"cb_slot":1,"cb_offset":8},{"cb_offset":8}]})";
    Reflected r(js, {}, table);
    ASSERT_EQ(r.s->nres[2], 5);
    EXPECT_EQ(r.res(2, 0).slot, 0);    // byte 80 = C
    EXPECT_EQ(r.res(2, 1).slot, 2);    // byte 96 = C + 16
    EXPECT_EQ(r.res(2, 2).slot, 32);   // byte 104 = D
    EXPECT_EQ(r.res(2, 3).slot, -1);   // byte 128 = E: images start there
    EXPECT_EQ(r.res(2, 4).slot, 33);   // byte 112 = D + 8
    EXPECT_EQ(r.res(2, 4).samp_slot, 0);  // (120 - 80) / 8 - 3 - 2
    ASSERT_EQ(r.s->nres[3], 3);
    EXPECT_EQ(r.res(3, 0).slot, 0);    // byte 128
    EXPECT_EQ(r.res(3, 1).slot, 1);    // byte 136
    EXPECT_EQ(r.res(3, 2).slot, -1);   // byte 144 = E + 16: past 2 images
    ASSERT_EQ(r.s->nres[1], 6);
    // A storage buffer inside the table gets its handle replaced: word 8 becomes 132. Rows are 16
    // bytes, so the offset inside a row is lost, as with byte 52 in the next check.
    EXPECT_EQ(r.res(1, 0).handle, 528 / 4);          // byte 32 = A
    EXPECT_EQ(r.res(1, 1).handle, (528 + 16) / 4);   // byte 52: row of A + 16
    EXPECT_EQ(r.res(1, 2).handle, 784 / 4);          // byte 64 = B
    EXPECT_EQ(r.res(1, 3).handle, 20);               // byte 80 = past B's one row
    // The same offset 8 in constant buffer 0 became 132 above; outside buffer 0 the table has no
    // say and the handle stays.
    EXPECT_EQ(r.res(1, 4).handle, 8);                // other constant buffer
    EXPECT_EQ(r.res(1, 4).cbuf_slot, 1);
    EXPECT_EQ(r.res(1, 5).handle, 8);
    // An object without cb_slot gets -1, which does not count as buffer 0.
    EXPECT_EQ(r.res(1, 5).cbuf_slot, -1);
    // Without a table the handles stay and the slots are the graphics ones.
    Reflected plain(std::string(R"({"stage":"cs",)") + js.substr(14));
    // The 14 characters cut from js are exactly the prefix put back in front, so the text is the
    // same as before and only the table is missing.
    EXPECT_EQ(plain.s->cs_known, 0);
    EXPECT_EQ(plain.res(1, 0).handle, 8);
    // Word 20 lies inside the graphics texture range of 8 to 71; it gets no slot because it is
    // read from constant buffer 0.
    EXPECT_EQ(plain.res(2, 0).slot, -1);
}

TEST(ShaderReflect, TableFromTheTextOnlyForComputeWithoutOne)
{
    Reflected cs(R"({"stage":"cs","cs_table":"1,2,3,4,5,6,7"})");
    ASSERT_NE(gfx_shader_cs_table(cs.s), nullptr);
    // The octal escapes spell the bytes 1 to 7, and the length of 7 keeps the literal's own
    // terminator out of the comparison.
    EXPECT_EQ(memcmp(gfx_shader_cs_table(cs.s), "\1\2\3\4\5\6\7", 7), 0);
    const uint8_t given[7] = {9, 9, 9, 9, 9, 9, 9};
    Reflected kept(R"({"stage":"cs","cs_table":"1,2,3,4,5,6,7"})", {}, given);
    // The table given by the loader stays, although the text holds a valid one.
    EXPECT_EQ(gfx_shader_cs_table(kept.s)[0], 9);
    // Too few numbers, too many, a negative one or a stage other than compute leaves no table at
    // all, not a partly filled one.
    for (const char* bad : {R"({"stage":"cs","cs_table":"1,2,3,4,5,6"})", R"({"stage":"cs","cs_table":"1,2,3,4,5,6,7,8"})",
                            R"({"stage":"cs","cs_table":"1,2,3,4,5,6,-7"})", R"({"stage":"ps","cs_table":"1,2,3,4,5,6,7"})"}) {
        Reflected r(bad);
        EXPECT_EQ(gfx_shader_cs_table(r.s), nullptr) << bad;
    }
}

TEST(ShaderReflect, ResourceFieldsAndDefaults)
{
    Reflected r(R"({"stage":"ps",)"
                R"("cbufs":[{"binding":3,"slot":2,"flags":2,"reads":12},{"binding":4}],)"
                R"("sbufs":[{"binding":5,"slot":1,"cb_slot":3,"cb_offset":40}],)"
                R"("textures":[{"binding":6,"format":"R8G8B8A8Uint","type":2,"flags":128,"array":4,"handle":8}],)"
                R"("images":[{"binding":7,"format":"R11G11B10Float"},{"binding":8,"format":"r8unorm"}],)"
                R"("bindless":1,"int_inputs":5,"raw_outputs":3,"first_store":4})");
    ASSERT_EQ(r.s->nres[0], 2);
    EXPECT_EQ(r.res(0).binding, 3);
    EXPECT_EQ(r.res(0).slot, 2);
    EXPECT_EQ(r.res(0).flags, 2);
    // One field serves several keys: it holds "reads" for a cbuf, "cb_offset" for an sbuf and
    // "handle" for a texture.
    EXPECT_EQ(r.res(0).handle, 12);
    // Without an "array" key the count is 1, not 0.
    EXPECT_EQ(r.res(0).count, 1);
    EXPECT_EQ(r.res(0, 1).slot, -1);
    EXPECT_EQ(r.res(1).cbuf_slot, 3);
    EXPECT_EQ(r.res(1).handle, 40);
    EXPECT_EQ(r.res(2).format, 27);
    EXPECT_EQ(r.res(2).type, 2);
    EXPECT_EQ(r.res(2).flags, 128);
    EXPECT_EQ(r.res(2).count, 4);
    EXPECT_EQ(r.res(2).cbuf_slot, -1);
    EXPECT_EQ(r.res(3).format, 39);
    // An unknown format name becomes 0 and the resource itself is kept.
    EXPECT_EQ(r.res(3, 1).format, 0);  // names match exactly
    EXPECT_EQ(r.res(3).count, 1);
    EXPECT_EQ(gfx_shader_bindless(r.s), 1);
    EXPECT_EQ(gfx_shader_int_inputs(r.s), 5u);
    EXPECT_EQ(gfx_shader_raw_outputs(r.s), 3u);
    EXPECT_EQ(gfx_shader_first_store(r.s, 0), 0);  // compute only
    // Kinds end at 3; asking for another returns 0 and accepts a null result pointer.
    EXPECT_EQ(gfx_shader_resources(r.s, 4, nullptr), 0);

    struct Case {
        const char* js;
        int direct, indirect;
    } stores[] = {
        {R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0","first_store":3,"first_store_indirect":1})", 3, 3},
        {R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0","first_store":3,"first_store_indirect":2})", 3, 0},
        {R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0","first_store":3})", 3, 0},
        {R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0","first_store_indirect":1})", 0, 0},
    };
    for (const Case& c : stores) {
        Reflected s(c.js);
        EXPECT_EQ(gfx_shader_first_store(s.s, 0), c.direct) << c.js;
        EXPECT_EQ(gfx_shader_first_store(s.s, 1), c.indirect) << c.js;
    }
}

TEST(ShaderReflect, ObjectsEndAtTheirFirstBrace)
{
    // A key of the same name earlier in the text is the one taken; an object's
    // keys are looked for only up to its own closing brace.
    Reflected r(R"({"stage":"ps","textures":[{"binding":2} {"handle":16, "binding":3}, 5, {}],"images":"none"})");
    // The missing comma does not merge objects, the bare 5 is skipped, and the empty object still
    // counts, which makes three.
    ASSERT_EQ(r.s->nres[2], 3);
    EXPECT_EQ(r.res(2, 0).binding, 2);
    // The first object must not borrow the 16 from its neighbour.
    EXPECT_EQ(r.res(2, 0).slot, -1);  // handle 0
    EXPECT_EQ(r.res(2, 1).binding, 3);
    // Handle 16 is byte 64, and (64 - 32) / 8 gives 4.
    EXPECT_EQ(r.res(2, 1).slot, 4);
    EXPECT_EQ(r.res(2, 2).binding, 0);
    EXPECT_EQ(r.s->nres[3], 0);
}

TEST(ShaderReflect, InterfaceOfACompiledFragmentShader)
{
    Reflected r(R"({"stage":"ps"})", fixture("io.frag"));
    GfxShaderIo in[32], out[32];
    // io.frag: in vec2 @0, flat ivec4 @3, flat uint @4, vec4[2] @6 (the array
    // takes 6 and 7, the variable is located at 6).
    EXPECT_EQ(gfx_shader_inputs(r.s, in), (1u << 0) | (1u << 3) | (1u << 4) | (1u << 6));
    // Types are 0 for float, 1 for signed and 2 for unsigned; packed is 1 for a variable declared
    // with a component.
    struct Io {
        int loc, type, comps, packed;
    } want_in[] = {{0, 0, 2, 0}, {3, 1, 4, 0}, {4, 2, 1, 0}, {6, 0, 4, 0}};
    for (const Io& w : want_in) {
        SCOPED_TRACE(w.loc);
        EXPECT_EQ(in[w.loc].type, w.type);
        EXPECT_EQ(in[w.loc].comps, w.comps);
        EXPECT_EQ(in[w.loc].packed, w.packed);
    }
    // Outputs: vec4 @0, uvec4 @2, float with a component @5.
    EXPECT_EQ(gfx_shader_outputs(r.s, out), (1u << 0) | (1u << 2) | (1u << 5));
    Io want_out[] = {{0, 0, 4, 0}, {2, 2, 4, 0}, {5, 0, 1, 1}};
    for (const Io& w : want_out) {
        SCOPED_TRACE(w.loc);
        EXPECT_EQ(out[w.loc].type, w.type);
        EXPECT_EQ(out[w.loc].comps, w.comps);
        EXPECT_EQ(out[w.loc].packed, w.packed);
    }
    // Binding 1 in set 0; set 2's binding 70 does not count.
    uint64_t mask = 0;
    EXPECT_EQ(gfx_shader_bindings(r.s, &mask), 1);
    EXPECT_EQ(mask, 1ull << 1);
    // A module that declares no workgroup size reports 1 in each dimension.
    EXPECT_EQ(r.s->local[0], 1u);
    EXPECT_EQ(r.s->local[2], 1u);
}

TEST(ShaderReflect, WorkgroupSizeAndABindingAbove63)
{
    // The size as literals (LocalSize, SPIR-V 1.5) and as constant ids
    // (LocalSizeId, what glslang writes for Vulkan 1.3).
    for (const char* f : {"local_spv15.comp", "local_id.comp"}) {
        SCOPED_TRACE(f);
        Reflected r(R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0"})", fixture(f));
        EXPECT_EQ(r.s->local[0], 8u);
        EXPECT_EQ(r.s->local[1], 4u);
        EXPECT_EQ(r.s->local[2], 2u);
        uint64_t mask = 0;
        // The mask has 64 bits, so a higher binding cannot be shown in it; the 0 returned tells
        // the caller not to rely on the mask.
        EXPECT_EQ(gfx_shader_bindings(r.s, &mask), 0);
        EXPECT_EQ(gfx_shader_inputs(r.s, nullptr), 0u);
    }
}

TEST(ShaderReflect, MalformedModuleKeepsWhatCameBefore)
{
    Bytes spv = fixture("io.frag");
    // Cut the word count of the last instruction to 0: the walk stops there,
    // after every declaration.
    std::vector<uint32_t> w(spv.size() / 4);
    memcpy(w.data(), spv.data(), spv.size());
    // Instructions start after the five header words, and the upper half of each first word is the
    // instruction's length. When the loop ends, last is the start of the final instruction.
    size_t last = 5;
    for (size_t i = 5; i < w.size(); i += w[i] >> 16)
        last = i;
    // With a length of 0 a walk that just adds the length would stay on this word forever.
    w[last] &= 0xffff;
    Bytes cut(w.size() * 4);
    memcpy(cut.data(), w.data(), cut.size());
    Reflected r(R"({"stage":"ps"})", cut);
    EXPECT_EQ(gfx_shader_outputs(r.s, nullptr), (1u << 0) | (1u << 2) | (1u << 5));
    // Sixteen bytes are four words, one short of a header, so the defaults must remain.
    Reflected tiny(R"({"stage":"ps"})", Bytes(16, 0));
    EXPECT_EQ(tiny.s->local[0], 1u);
    uint64_t mask;
    EXPECT_EQ(gfx_shader_bindings(tiny.s, &mask), 0);
}

}  // namespace
