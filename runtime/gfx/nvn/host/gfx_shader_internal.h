// Internal header of the shader files of this folder: the shader record, its
// cache and the SPIR-V rewrites behind the shader variants. Nothing outside
// runtime/gfx/nvn/host/ includes it; other folders see shaders through gfx.h.
#pragma once

#include <stdint.h>

#include "gfx/nvn/host/gfx.h"

// ---- Integer variants: the word rewrites (gfx_spirv_img.cpp, gfx_spirv_io.cpp) --
// Pure functions over a SPIR-V module of n words; the input is never changed.
// A result is a new malloc'd word array (free with free) whose length is in
// *out_n. Any thread, no lock; out of memory ends the run.

// Retypes the float images of the texture and storage-image bindings set in
// umask (unsigned) and smask (signed) to integer sampled types and bit-casts
// every texel that crosses them. A copy of the module when every matched image
// already has the wanted type. NULL with the reason in *why (a static string)
// when the module cannot be rewritten, among them a retyped image reaching an
// operation that cannot be bit-cast (depth compares, projective, sparse and
// footprint forms, texel pointers, copies, selects, phis and calls).
uint32_t* spirv_int_images(const uint32_t* w, uint64_t n, uint64_t umask, uint64_t smask, uint64_t* out_n,
                           const char** why);
// Retypes the located variables of storage class sc (1 Input, 3 Output) set in
// umask (unsigned) or smask (signed) to integer 4-vectors with bit-casts at
// every load and store. Only whole 32-bit float 4-vectors without a Component
// decoration (and without an initialiser) can be retyped: any other variable at
// a masked location fails the rewrite, as does a masked location without a
// variable among all of them, or a retyped pointer passed on by a copy or call.
// NULL when the module cannot be rewritten.
uint32_t* spirv_int_io(const uint32_t* w, uint64_t n, uint32_t umask, uint32_t smask, uint32_t sc, uint64_t* out_n);

// ---- The shader record, cache and files (gfx_shader*.cpp) -----------------------
#include <atomic>

// The record behind the public GfxShader type. Prepared shaders are made by
// the loader and never change after they are inserted, except spirv /
// spirv_state (release and read-back, see gfx_shader.cpp), spirv_fnv (set
// once) and cs_variant (under the compute-form lock).
struct GfxShader {
    GfxShader* next;                 // next shader in the same cache bucket
    uint8_t key[32];                 // program key, or a variant's derived key
    uint8_t iid[32];                 // key of the prepared program it came from
    std::atomic<uint32_t*> spirv;    // owned; NULL while released
    uint64_t words;
    std::atomic<uint32_t> spirv_state;  // 0 kept, 1 read only by prewarm so far, 2 released
    char* reflection;                // NUL-terminated, owned (variants may share it)
    uint64_t reflection_size;
    int stage;                       // 0 vertex side, 4 fragment, 5 compute
    int mesh_kind;                   // 0 none, 1 task, 2 mesh
    GfxMeshOutput mesh_output;
    uint8_t cs_table[7];
    int cs_known;
    GfxShaderRes* res[4];            // 0 cbufs, 1 sbufs, 2 textures, 3 images (owned)
    int nres[4];
    uint32_t in_mask, out_mask;
    GfxShaderIo in[32], out[32];
    uint32_t local[3];
    uint32_t* spec;                  // (slot << 16) + byte offset per word (owned)
    int nspec;
    int first_store, first_store_indirect;
    uint32_t int_inputs, raw_outputs;
    const GfxShader* variant_of;
    GfxShader* cs_variant;
    int cs_of_mesh;
    int bindless;
    uint64_t binding_mask;
    int binding_known;
    std::atomic<uint64_t> spirv_fnv; // 0 = not computed yet
};

// ---- gfx_shader.cpp ----
// Hex of a key ("%02x" per byte, 64 digits and a NUL).
void gfx_shader_key_hex(const uint8_t key[32], char out[65]);
// A zeroed record (fatal "gfx_shader: out of memory" when none).
GfxShader* gfx_shader_alloc(void);
// Frees a record that was never inserted: resources, SPIR-V, reflection, spec.
void gfx_shader_free(GfxShader* s);
// Inserts s, or frees it and returns the cached shader of the same key.
const GfxShader* gfx_shader_insert(GfxShader* s);
// 1 when w (bytes long) is a SPIR-V module as the prepared files must be.
int gfx_spirv_file_ok(const uint8_t* w, uint64_t bytes);
// 1 when text (bytes long, NUL-terminated) is a reflection as the prepared
// files must be.
int gfx_reflection_ok(const char* text, uint64_t bytes);
// Tests only: forgets the folder, the pack, the tone mapper and every cached
// shader (freed) so the next call sets everything up again from the settings.
// No other thread may use the shaders meanwhile.
void gfx_shader_reset(void);

// ---- gfx_shader_pack.cpp: the open shader pack ----
// Opens "%s/shaders.pack" of dir (once per set-up); 1 when it is used.
int gfx_shader_pack_open(const char* dir);
// Looks key up: 0 not in the pack (or the blob could not be read: use the
// loose file); 1 found, *out = a new buffer of *size bytes plus a zero byte,
// or NULL when the entry's size is 0 (the file is missing).
int gfx_shader_pack_read(const uint8_t key[32], int kind, uint8_t** out, uint64_t* size);
// A new array of every key in index order; the count (0 and NULL without a pack).
uint64_t gfx_shader_pack_keys(uint8_t (**keys)[32]);
// Closes the pack (tests; set-up again opens it).
void gfx_shader_pack_close(void);

// ---- gfx_shader_refl.cpp ----
// Fills the reflection fields of s from s->reflection and its SPIR-V words.
void gfx_shader_reflect(GfxShader* s);
void json_str(const char* o, const char* e, const char* name, char* buf, int n);
int json_objects(const char* js, const char* name, void (*fn)(GfxShader*, int, const char*, const char*),
                 GfxShader* s, int kind);
void add_res(GfxShader* s, int kind, const char* o, const char* e);

// ---- gfx_rdx.cpp: the tone-map replacements ----
// Reads the tone-map setting once; the tone-map folder or "" when off.
const char* gfx_rdx_dir(const char* prepared_dir);
// The tone-mapped module of hex from the tone-map folder, its constants set,
// or NULL (*size in bytes). log: write the lines of a found or a ".none" module.
uint8_t* gfx_rdx_spv(const char* hex, uint64_t* size, int log);
// Sets the float v into the OpSpecConstant of SpecId id; 1 when set.
int gfx_rdx_patch(uint32_t* w, uint64_t n, uint32_t id, float v);
// Tests only: forgets the tone mapper and the headroom.
void gfx_rdx_reset(void);

// ---- gfx_shader_int.cpp ----
// The vertex-input (out 0) or colour-output (out 1) variant for the location
// masks um (unsigned) and sm (signed); s when both are 0 or the rewrite fails.
const GfxShader* int_io_variant(const GfxShader* s, uint32_t um, uint32_t sm, int out);
// Writes words to "%s/%s.spv" of QELT_SPIRV_INT_DUMP when set (name = the
// variant key's hex, or another name given whole).
void gfx_shader_int_dump(const char* name, const uint32_t* w, uint64_t n);
