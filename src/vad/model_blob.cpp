// The voice-activity model, built into the executable by the assembler: nothing is read from disk at run time.
// The build passes the file's path (and its checked digest, so that a compiler cache never serves an object
// made from other bytes).
#include "vad/vad.hpp"

#ifndef NUVEK_VAD_MODEL_PATH
#error "NUVEK_VAD_MODEL_PATH must name the model file"
#endif

#if defined(_WIN32)
#define NUVEK_VAD_RODATA ".section .rdata,\"dr\"\n"
#else
#define NUVEK_VAD_RODATA ".section .rodata\n"
#endif

asm(NUVEK_VAD_RODATA
    ".balign 64\n"
    ".globl nuvek_vad_model_begin\n"
    "nuvek_vad_model_begin:\n"
    ".incbin \"" NUVEK_VAD_MODEL_PATH
    "\"\n"
    ".globl nuvek_vad_model_end\n"
    "nuvek_vad_model_end:\n"
    ".previous\n");

extern "C" const unsigned char nuvek_vad_model_begin[];
extern "C" const unsigned char nuvek_vad_model_end[];

namespace nuvek::vad {

// The digest string is kept in the object, which also puts it in what a compiler cache hashes.
[[maybe_unused]] static constexpr char kEmbeddedDigest[] = NUVEK_VAD_MODEL_SHA256;

std::span<const std::byte> vad_model_bytes() {
  return {reinterpret_cast<const std::byte*>(nuvek_vad_model_begin),
          static_cast<std::size_t>(nuvek_vad_model_end - nuvek_vad_model_begin)};
}

}  // namespace nuvek::vad
