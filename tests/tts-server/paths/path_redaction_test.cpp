// Engine texts shown to a client keep the client's own paths and lose the engine's: cases
// in the shapes the engine's messages take.

#include <gtest/gtest.h>

#include "tts-server/src/paths/path_redaction.h"

namespace qmtts {
namespace {

// A path begins at a slash that opens a word and has something after it, so "1/2", "a/b" and a
// lone "/" stay as they are. It ends at a space, colon, comma, quote or closing bracket, and that
// punctuation survives. The root matches by whole components: "/data/rootx/m.gguf" shares the
// letters of "/data/root" but is still cut to "m.gguf". A slash at the end is dropped first, so
// "/tmp/cache/" gives "cache" and not an empty name.
TEST(PathRedaction, PathsOutsideTheRootKeepOnlyTheirLastComponent) {
    const std::string root = "/data/root";
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        // As the engine words a file missing from its cache of a model's embedded files.
        {"failed to load model resources using builtin model spec for family 'cosyvoice3' source 'gguf': missing "
         "model package file 'cosyvoice3_yaml': /tmp/vocalith-0/vocalith-gguf/691f5e6a9baa2bc/cosyvoice3.yaml",
         "failed to load model resources using builtin model spec for family 'cosyvoice3' source 'gguf': missing "
         "model package file 'cosyvoice3_yaml': cosyvoice3.yaml"},
        {"scripted runtime_error at load", "scripted runtime_error at load"},
        {"failed to materialize GGUF sidecar: /tmp/vocalith-1000/vocalith-gguf/3fa9/tokenizer.json",
         "failed to materialize GGUF sidecar: tokenizer.json"},
        {"missing file: /tmp/vocalith-1000/vocalith-gguf/3fa9/config.json (open failed)",
         "missing file: config.json (open failed)"},
        {"cannot read '/tmp/x/a.json', giving up", "cannot read 'a.json', giving up"},
        {"cannot read \"/tmp/x/a.json\"", "cannot read \"a.json\""},
        {"model path does not exist: /data/root/m.gguf", "model path does not exist: /data/root/m.gguf"},
        {"a: /data/root/sub/m.gguf: missing tensor: x", "a: /data/root/sub/m.gguf: missing tensor: x"},
        {"a: /tmp/cache/m.gguf: missing tensor: x", "a: m.gguf: missing tensor: x"},
        {"two: /etc/a, /etc/b", "two: a, b"},
        {"the root: /data/root", "the root: /data/root"},
        {"a sibling: /data/rootx/m.gguf", "a sibling: m.gguf"},
        {"trailing: /tmp/cache/", "trailing: cache"},
        {"bounds [/tmp/a/b] and (path=/tmp/c/d)", "bounds [b] and (path=d)"},
        {"/tmp/first/word then text", "word then text"},
        {"ratios 1/2 and a/b stay", "ratios 1/2 and a/b stay"},
        {"just / alone", "just / alone"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed input text tells which
    // row failed.
    for (const auto& c : cases) EXPECT_EQ(redact_outside_paths(c.text, root), c.shown) << c.text;
}

TEST(PathRedaction, AliasesAreNamedAsTheClientsPaths) {
    // The first alias is a prefix of the second on purpose. Replacing plain substrings would turn
    // "/proc/self/fd/12" into "/data/root/a.wav2", so a match has to end where the number ends.
    // For the same reason "/proc/self/fd/123", which extends both names, must come back unchanged.
    const std::vector<PathAlias> aliases{{"/proc/self/fd/1", "/data/root/a.wav"},
                                         {"/proc/self/fd/12", "/data/root/b.wav"}};
    // The third row repeats an alias after another one, so replacing just the first occurrence
    // would fail it.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"could not open WAV input: /proc/self/fd/1", "could not open WAV input: /data/root/a.wav"},
        {"could not open WAV input: /proc/self/fd/12", "could not open WAV input: /data/root/b.wav"},
        {"/proc/self/fd/1 and /proc/self/fd/12, then /proc/self/fd/1: short",
         "/data/root/a.wav and /data/root/b.wav, then /data/root/a.wav: short"},
        {"another: /proc/self/fd/123", "another: /proc/self/fd/123"},
        {"no alias here", "no alias here"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_aliases_named(c.text, aliases), c.shown) << c.text;
}

}  // namespace
}  // namespace qmtts
