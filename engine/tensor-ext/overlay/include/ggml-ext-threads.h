#pragma once

// The stack every thread the engine starts asks for: the CPU back end's workers and the engine's
// own threads (engine/core/sized_thread.h). A system may give threads other than the main one far
// less unless they ask (512 KiB on macOS). The deepest graph the engine builds walks a few hundred
// nodes deep, which ggml no longer does on the stack, and a whole synthesis on the main thread peaks
// under 150 KiB; 8 MiB is the main thread's own default on macOS and Linux, so whatever runs on the
// main thread in tests runs on these threads too, with a margin of fifty and more. It is address
// space only: pages are taken as the stack reaches them.
#define GGML_EXT_THREAD_STACK_BYTES ((size_t) 8 << 20)
