// SPIRV-Tools for the rewrite tests: the assembler writes the hand-made inputs
// and expected outputs (numeric ids kept, so new ids can be written down), the
// validator checks every module a rewrite returns, the disassembler shows
// what differed.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <spirv-tools/libspirv.hpp>
#include <string>
#include <vector>

using Spv = std::vector<uint32_t>;

inline Spv spv_asm(const std::string& text, spv_target_env env = SPV_ENV_UNIVERSAL_1_3)
{
    spvtools::SpirvTools t(env);
    std::string err;
    t.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& p, const char* m) {
        err += "line " + std::to_string(p.line + 1) + ": " + m + "\n";
    });
    Spv out;
    if (!t.Assemble(text, &out, SPV_TEXT_TO_BINARY_OPTION_PRESERVE_NUMERIC_IDS))
        ADD_FAILURE() << "fixture does not assemble:\n" << err;
    return out;
}

inline std::string spv_dis(const uint32_t* w, size_t n)
{
    spvtools::SpirvTools t(SPV_ENV_UNIVERSAL_1_6);
    std::string text;
    if (!t.Disassemble(w, n, &text, SPV_BINARY_TO_TEXT_OPTION_NO_HEADER | SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES))
        return "(does not disassemble)";
    return text;
}
inline std::string spv_dis(const Spv& s) { return spv_dis(s.data(), s.size()); }

// "" when the module is valid for env, else the validator's messages.
inline std::string spv_invalid(const uint32_t* w, size_t n, spv_target_env env = SPV_ENV_VULKAN_1_3)
{
    spvtools::SpirvTools t(env);
    std::string err;
    t.SetMessageConsumer(
        [&](spv_message_level_t, const char*, const spv_position_t&, const char* m) { err += std::string(m) + "\n"; });
    if (t.Validate(w, n, spvtools::ValidatorOptions()))
        return "";
    return err.empty() ? "invalid" : err;
}

// A word array returned by a rewrite, freed with free.
struct Words {
    uint32_t* p = nullptr;
    uint64_t n = 0;
    Words() = default;
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;
    ~Words() { free(p); }
    Spv vec() const { return p ? Spv(p, p + n) : Spv(); }
};

// A word array of a compiled fixture (a uint32_t array of the generated header).
#define SPV(a) Spv(a, a + sizeof a / 4)

// t with the first occurrence of from replaced by to (a failure when absent):
// one fixture's assembly text edited into the next case.
inline std::string edit(std::string t, const std::string& from, const std::string& to)
{
    size_t p = t.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos)
        t.replace(p, from.size(), to);
    return t;
}

#define EXPECT_VALID(words)                                                    \
    do {                                                                       \
        std::string why_ = spv_invalid((words).p, (words).n);                  \
        EXPECT_EQ(why_, "") << spv_dis((words).p, (words).n);                  \
    } while (0)
