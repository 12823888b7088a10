// The integer-variant choice: when a variant is needed, its derived key (a
// cached variant of that key is what comes back), and the fallback to the
// prepared shader when the rewrite fails.
#include "shader_test_util.h"

namespace {

// A stand-in record inserted under a derived key worked out by hand.
const GfxShader* insert_under(const Key& k)
{
    // The record is given only a key here, so the tests compare its address and never its words or
    // stage.
    GfxShader* v = gfx_shader_alloc();
    memcpy(v->key, k.data(), 32);
    // The insert's answer is returned rather than v: under a key that is already cached the new
    // record is freed and the first one comes back.
    return gfx_shader_insert(v);
}

// Each call must give back the pointer it was handed, or null for null, without a log line or a
// new record. The int arrays use 0 for float, 1 for signed and 2 for unsigned.
TEST(ShaderIntVariant, NoVariantWithoutIntegerFormats)
{
    PreparedDir d;
    Key vs = key_of(1), fs = key_of(2), cs = key_of(3), mesh = key_of(4);
    d.loose(vs, fixture("plain.vert"), R"({"stage":"vs"})");
    d.loose(fs, fixture("io.frag"), R"({"stage":"ps"})");
    d.loose(cs, fixture("local_spv15.comp"), R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0"})");
    d.loose(mesh, fixture("plain.vert"), R"({"stage":"mesh"})");
    const GfxShader* v = gfx_shader_load_input(vs.data());
    const GfxShader* f = gfx_shader_load_input(fs.data());
    const GfxShader* c = gfx_shader_load_input(cs.data());
    const GfxShader* m = gfx_shader_load_input(mesh.data());
    ASSERT_TRUE(v && f && c && m);
    uint64_t before = gfx_shader_count();
    GfxShaderAnswers floats{};
    GfxShaderAnswers ints{};
    // Every attribute byte asks for unsigned, so the mesh program, which is built from the same
    // plain.vert as the vertex one, can only come back unchanged because of its stage.
    memset(ints.attr_type, 2, sizeof ints.attr_type);
    // Locations the shader does not have, and the fragment shader's float
    // output at 0 left float: nothing to retype.
    ints.out_type[1] = ints.out_type[3] = 2;
    ints.out_type[0] = 0;
    std::string log = capture_stderr([&] {
        EXPECT_EQ(gfx_shader_int_variant(nullptr, &ints), nullptr);
        EXPECT_EQ(gfx_shader_int_variant(v, nullptr), v);
        EXPECT_EQ(gfx_shader_int_variant(v, &floats), v);
        EXPECT_EQ(gfx_shader_int_variant(f, &floats), f);
        EXPECT_EQ(gfx_shader_int_variant(c, &floats), c);
        EXPECT_EQ(gfx_shader_int_variant(m, &ints), m) << "mesh shaders have no vertex inputs";
        // Zeroes 0, 2 and 5, the three outputs io.frag has. Locations 1 and 3 still ask for
        // unsigned, but no output there can take it.
        GfxShaderAnswers none_used = ints;
        none_used.out_type[0] = 0;
        none_used.out_type[2] = 0;
        none_used.out_type[5] = 0;
        EXPECT_EQ(gfx_shader_int_variant(f, &none_used), f);
    });
    EXPECT_EQ(log, "");
    EXPECT_EQ(gfx_shader_count(), before);
}

// A record is planted under a key worked out by hand before the call. Getting that pointer back
// proves the key derivation byte for byte, and also that the cache is asked before a rewrite is
// tried.
TEST(ShaderIntVariant, DerivedKeysFindTheCachedVariant)
{
    PreparedDir d;
    Key vs = key_of(10), fs = key_of(11), cs = key_of(12);
    d.loose(vs, fixture("plain.vert"), R"({"stage":"vs"})");  // input at location 0
    d.loose(fs, fixture("io.frag"), R"({"stage":"ps"})");     // outputs at 0, 2 and 5
    d.loose(cs, fixture("local_spv15.comp"), R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0"})");
    const GfxShader* v = gfx_shader_load_input(vs.data());
    const GfxShader* f = gfx_shader_load_input(fs.data());
    const GfxShader* c = gfx_shader_load_input(cs.data());
    ASSERT_TRUE(v && f && c);

    // Compute: bytes 6..13 ^ img_sint, 14..21 ^ img_uint (little-endian), 30 ^ 0x3c, 31 ^ 0xc3.
    GfxShaderAnswers a{};
    // The eight bytes of the unsigned mask all differ, so a wrong byte order or a shifted offset
    // would give another key.
    a.img_uint = 0x0102030405060708ull;
    a.img_sint = 0x1000000000000040ull;
    Key kc = cs;
    // With i = 0, byte 6 is xored with 0x40 and byte 14 with 0x08; with i = 7, byte 13 is xored
    // with 0x10 and byte 21 with 0x01.
    for (int i = 0; i < 8; i++) {
        kc[6 + i] ^= (uint8_t)(a.img_sint >> (8 * i));
        kc[14 + i] ^= (uint8_t)(a.img_uint >> (8 * i));
    }
    // The last two key bytes mark the kind of variant: 3c/c3 for compute, 5a/a5 for vertex, 69/96
    // for fragment. They change the key even where the mask bytes are zero.
    kc[30] ^= 0x3c;
    kc[31] ^= 0xc3;
    const GfxShader* vc = insert_under(kc);
    EXPECT_EQ(gfx_shader_int_variant(c, &a), vc);

    // Vertex: bytes 22..25 ^ unsigned mask, 26..29 ^ signed mask, 30 ^ 0x5a, 31 ^ 0xa5.
    GfxShaderAnswers b{};
    // Type 1 is signed, so location 0 sets bit 0 of the signed mask: byte 26 changes by 1 and the
    // unsigned bytes 22 to 25 stay as they are.
    b.attr_type[0] = 1;
    Key kv = vs;
    kv[26] ^= 1;
    kv[30] ^= 0x5a;
    kv[31] ^= 0xa5;
    const GfxShader* vv = insert_under(kv);
    EXPECT_EQ(gfx_shader_int_variant(v, &b), vv);

    // Fragment: outputs 0 unsigned, 2 signed, 5 unsigned; target 7 has no output.
    GfxShaderAnswers e{};
    e.out_type[0] = 2;
    e.out_type[2] = 1;
    e.out_type[5] = 2;
    // Had location 7 been counted, the unsigned mask would be 0xa1 instead of 0x21. Requests
    // without an output have to be dropped before the key is derived, or equal variants would be
    // cached under different keys.
    e.out_type[7] = 2;
    Key kf = fs;
    kf[22] ^= 0x21;  // unsigned mask 0b100001
    kf[26] ^= 0x04;  // signed mask 0b100
    kf[30] ^= 0x69;
    kf[31] ^= 0x96;
    const GfxShader* vf = insert_under(kf);
    EXPECT_EQ(gfx_shader_int_variant(f, &e), vf);
    // Handing over the finished masks, unsigned first and then signed, must reach the same record
    // as the per-location answers. With both masks zero no key is derived and the shader itself
    // comes back.
    EXPECT_EQ(int_io_variant(f, 0x21, 0x04, 1), vf);
    EXPECT_EQ(int_io_variant(f, 0, 0, 1), f);
}

// A failed rewrite leaves nothing in the cache, so later calls run into the failure again. The
// caller still gets a usable shader each time, never null.
TEST(ShaderIntVariant, FailedRewriteKeepsThePreparedShader)
{
    PreparedDir d;
    std::string dump = d.tmp.path + "/intdump";
    Key cs = key_of(20), fs = key_of(21);
    Bytes comp = fixture("local_spv15.comp");
    d.loose(cs, comp, R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0"})");
    d.loose(fs, fixture("io.frag"), R"({"stage":"ps"})");
    const GfxShader* c = gfx_shader_load_input(cs.data());
    const GfxShader* f = gfx_shader_load_input(fs.data());
    ASSERT_TRUE(c && f);
    uint64_t before = gfx_shader_count();
    GfxShaderAnswers a{};
    a.img_uint = 1ull << 40;  // no image variable uses binding 40
    GfxShaderAnswers o{};
    o.out_type[5] = 2;  // the Component-packed float output
    setenv("QELT_SPIRV_INT_DUMP", dump.c_str(), 1);
    std::string log = capture_stderr([&] {
        // Ten failures of each kind against eight expected lines below: the log stops after eight,
        // and images and colour outputs are counted apart.
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(gfx_shader_int_variant(c, &a), c);
            EXPECT_EQ(gfx_shader_int_variant(f, &o), f);
        }
    });
    unsetenv("QELT_SPIRV_INT_DUMP");
    EXPECT_EQ(gfx_shader_count(), before) << "nothing inserted";
    // The two figures are the unsigned and the signed mask: 1 << 40 prints as 0x10000000000. For
    // the colour output, location 5 gives 1 << 5 = 0x20.
    std::string head = "gfx_shader: integer images 0x10000000000/0 not patched in program " + hex(cs.data()) + ": ";
    EXPECT_EQ(count_in(log, head), 8) << log;
    EXPECT_NE(log.find("; using original shader"), std::string::npos);
    EXPECT_EQ(count_in(log, "gfx_shader: integer colour outputs 0x20/0 not patched in"), 8) << log;
    // The name of a failed dump holds the prepared shader's key and both masks, and its content is
    // the module as it was before the rewrite, so the failure can be repeated from the file.
    EXPECT_EQ(slurp(dump + "/" + hex(cs.data()) + "-u10000000000-s0.failed.spv"), comp);
}

}  // namespace

namespace {

// The whole path with the word rewrites: variants are made once, cached under
// their derived keys, reflected again, and dumped when asked.
TEST(ShaderIntVariant, VariantsAreMadeOnceAndCached)
{
    PreparedDir d;
    std::string dump = d.tmp.path + "/intdump";
    Key cs = key_of(30), vs = key_of(31), fs = key_of(32);
    // The table and the two image entries are there to be found again on the variant further down.
    const char* cs_js = R"({"stage":"cs","cs_table":"1,2,3,4,5,6,7","images":[{"binding":1},{"binding":2}]})";
    d.loose(cs, fixture("img.comp"), cs_js);
    d.loose(vs, fixture("plain.vert"), R"({"stage":"vs"})");
    d.loose(fs, fixture("io.frag"), R"({"stage":"ps"})");
    const GfxShader* c = gfx_shader_load_input(cs.data());
    const GfxShader* v = gfx_shader_load_input(vs.data());
    const GfxShader* f = gfx_shader_load_input(fs.data());
    ASSERT_TRUE(c && v && f);
    uint64_t base = gfx_shader_count();

    GfxShaderAnswers img{};
    // Binding 1 sets bit 1, hence "uint 0x2" in the log line below.
    img.img_uint = 1ull << 1;
    GfxShaderAnswers attr{};
    attr.attr_type[0] = 2;
    GfxShaderAnswers out{};
    out.out_type[0] = 1;
    // The dump folder is named only while the variants are made; the repeated calls further down
    // are cache hits and run without it.
    setenv("QELT_SPIRV_INT_DUMP", dump.c_str(), 1);
    const GfxShader *ci, *vi, *fo;
    std::string log = capture_stderr([&] {
        ci = gfx_shader_int_variant(c, &img);
        vi = gfx_shader_int_variant(v, &attr);
        fo = gfx_shader_int_variant(f, &out);
    });
    unsetenv("QELT_SPIRV_INT_DUMP");
    // A failed rewrite would hand back the input pointer, so a different pointer means the variant
    // was really made. The checks after this need the new records, which is why these are
    // assertions.
    ASSERT_NE(ci, c) << log;
    ASSERT_NE(vi, v) << log;
    ASSERT_NE(fo, f) << log;
    EXPECT_EQ(gfx_shader_count(), base + 3);
    EXPECT_NE(log.find("gfx_shader: compute shader variant with integer images uint 0x2 sint 0"), std::string::npos)
        << log;
    EXPECT_NE(log.find("gfx_shader: vertex shader variant with integer inputs uint 0x1 sint 0"), std::string::npos);
    EXPECT_NE(log.find("gfx_shader: fragment shader variant with integer outputs uint 0 sint 0x1"), std::string::npos);

    // Asked again: the same records, nothing new.
    EXPECT_EQ(gfx_shader_int_variant(c, &img), ci);
    EXPECT_EQ(gfx_shader_int_variant(v, &attr), vi);
    EXPECT_EQ(gfx_shader_int_variant(f, &out), fo);
    EXPECT_EQ(gfx_shader_count(), base + 3);

    // What a variant keeps of its origin and what it has of its own.
    EXPECT_EQ(memcmp(gfx_shader_input_id(ci), cs.data(), 32), 0);
    // The input id still names the prepared program, while the key is the derived one under which
    // the cache holds the variant.
    EXPECT_NE(memcmp(gfx_shader_key(ci), cs.data(), 32), 0);
    EXPECT_EQ(gfx_shader_stage(ci), 5);
    EXPECT_EQ(memcmp(gfx_shader_cs_table(ci), "\1\2\3\4\5\6\7", 7), 0);
    EXPECT_EQ(gfx_shader_resources(ci, 3, nullptr), 2);
    EXPECT_NE(ci->reflection, c->reflection) << "a copy of the text";
    EXPECT_EQ(std::string(ci->reflection), std::string(c->reflection));
    GfxShaderIo io[32];
    gfx_shader_inputs(vi, io);
    // These types come from the patched words: attribute 0 was asked for as unsigned (2), output 0
    // as signed (1).
    EXPECT_EQ(io[0].type, 2);
    gfx_shader_outputs(fo, io);
    EXPECT_EQ(io[0].type, 1);
    EXPECT_EQ(io[2].type, 2) << "untouched outputs keep their reflected type";
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(vi, &n);
    // n counts 32-bit words, so w + n has to be formed before the cast to bytes.
    EXPECT_EQ(slurp(dump + "/" + hex(gfx_shader_key(vi)) + ".spv"), Bytes((const uint8_t*)w, (const uint8_t*)(w + n)));
    EXPECT_FALSE(slurp(dump + "/" + hex(gfx_shader_key(ci)) + ".spv").empty());
    // A variant is never released: only prepared shaders are.
    EXPECT_EQ(vi->spirv_state.load(), 0u);
}

// The key follows from the request, not from what the rewrite changed. Binding 2 already has the
// wanted type, so the words stay equal, yet a separate record is made under its own key.
TEST(ShaderIntVariant, ImageAlreadyOfTheWantedTypeGivesANewKeyAndTheSameWords)
{
    PreparedDir d;
    Key cs = key_of(40);
    Bytes spv = fixture("img.comp");
    d.loose(cs, spv, R"({"stage":"cs","cs_table":"0,0,0,0,0,0,0"})");
    const GfxShader* c = gfx_shader_load_input(cs.data());
    ASSERT_NE(c, nullptr);
    GfxShaderAnswers a{};
    // Bit 2 of the unsigned mask changes key byte 14 by 0x04; together with the two mark bytes
    // that makes the new key.
    a.img_uint = 1ull << 2;
    const GfxShader* v = gfx_shader_int_variant(c, &a);
    ASSERT_NE(v, c);
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(v, &n);
    ASSERT_EQ(n * 4, spv.size());
    EXPECT_EQ(memcmp(w, spv.data(), spv.size()), 0);
    EXPECT_NE(memcmp(gfx_shader_key(v), cs.data(), 32), 0);
}

}  // namespace
