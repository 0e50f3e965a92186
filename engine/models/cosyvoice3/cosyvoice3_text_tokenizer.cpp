/*
 * Builds the language model's token lists for the zero-shot, cross-lingual and instruct layouts. A
 * prompt or text that lacks the end-of-prompt marker is given the system text and the marker, then
 * goes through a BPE tokenizer loaded with the special tokens listed here. The ids that come out
 * are searched for the marker's id before they are returned. The table fixes ids by position, so
 * it has to stay in step with kEndOfPromptId in the header.
 */
#include "engine/models/cosyvoice3/cosyvoice3_text_tokenizer.h"

#include <algorithm>
#include <stdexcept>

#include "engine/options/invalid_request_error.h"
#include "engine/tokenizers/llama_bpe_tokenizer.h"

namespace engine::models::cosyvoice3 {
namespace {

// The pre-tokenizer of the Qwen2 vocabulary family.
constexpr std::uint32_t kQwen2PreTokenizer = 25;
// An id is this value plus the position in kSpecialTokenTexts: the end-of-prompt marker sits at
// position 2, giving 151646, which has to equal kEndOfPromptId. Inserting, removing or reordering
// an entry shifts the ids behind it.
constexpr std::int32_t kFirstSpecialId = 151644;

// In id order from kFirstSpecialId: control and paralinguistic tokens, ARPAbet phonemes (vowels
// with their stress digits), then pinyin initials and finals with tone marks.
constexpr const char* kSpecialTokenTexts[] = {
    "<|im_start|>", "<|im_end|>", "<|endofprompt|>", "[breath]", "<strong>", "</strong>", "[noise]", "[laughter]",
    "[cough]", "[clucking]", "[accent]", "[quick_breath]", "<laughter>", "</laughter>", "[hissing]", "[sigh]",
    "[vocalized-noise]", "[lipsmack]", "[mn]", "<|endofsystem|>", "[AA]", "[AA0]", "[AA1]", "[AA2]", "[AE]", "[AE0]",
    "[AE1]", "[AE2]", "[AH]", "[AH0]", "[AH1]", "[AH2]", "[AO]", "[AO0]", "[AO1]", "[AO2]", "[AW]", "[AW0]", "[AW1]",
    "[AW2]", "[AY]", "[AY0]", "[AY1]", "[AY2]", "[B]", "[CH]", "[D]", "[DH]", "[EH]", "[EH0]", "[EH1]", "[EH2]",
    "[ER]", "[ER0]", "[ER1]", "[ER2]", "[EY]", "[EY0]", "[EY1]", "[EY2]", "[F]", "[G]", "[HH]", "[IH]", "[IH0]",
    "[IH1]", "[IH2]", "[IY]", "[IY0]", "[IY1]", "[IY2]", "[JH]", "[K]", "[L]", "[M]", "[N]", "[NG]", "[OW]", "[OW0]",
    "[OW1]", "[OW2]", "[OY]", "[OY0]", "[OY1]", "[OY2]", "[P]", "[R]", "[S]", "[SH]", "[T]", "[TH]", "[UH]", "[UH0]",
    "[UH1]", "[UH2]", "[UW]", "[UW0]", "[UW1]", "[UW2]", "[V]", "[W]", "[Y]", "[Z]", "[ZH]", "[a]", "[ai]", "[an]",
    "[ang]", "[ao]", "[b]", "[c]", "[ch]", "[d]", "[e]", "[ei]", "[en]", "[eng]", "[f]", "[g]", "[h]", "[i]",
    "[ian]", "[in]", "[ing]", "[iu]", "[ià]", "[iàn]", "[iàng]", "[iào]", "[iá]", "[ián]", "[iáng]", "[iáo]", "[iè]",
    "[ié]", "[iòng]", "[ióng]", "[iù]", "[iú]", "[iā]", "[iān]", "[iāng]", "[iāo]", "[iē]", "[iě]", "[iōng]", "[iū]",
    "[iǎ]", "[iǎn]", "[iǎng]", "[iǎo]", "[iǒng]", "[iǔ]", "[j]", "[k]", "[l]", "[m]", "[n]", "[o]", "[ong]", "[ou]",
    "[p]", "[q]", "[r]", "[s]", "[sh]", "[t]", "[u]", "[uang]", "[ue]", "[un]", "[uo]", "[uà]", "[uài]", "[uàn]",
    "[uàng]", "[uá]", "[uái]", "[uán]", "[uáng]", "[uè]", "[ué]", "[uì]", "[uí]", "[uò]", "[uó]", "[uā]", "[uāi]",
    "[uān]", "[uāng]", "[uē]", "[uě]", "[uī]", "[uō]", "[uǎ]", "[uǎi]", "[uǎn]", "[uǎng]", "[uǐ]", "[uǒ]", "[vè]",
    "[w]", "[x]", "[y]", "[z]", "[zh]", "[à]", "[ài]", "[àn]", "[àng]", "[ào]", "[á]", "[ái]", "[án]", "[áng]",
    "[áo]", "[è]", "[èi]", "[èn]", "[èng]", "[èr]", "[é]", "[éi]", "[én]", "[éng]", "[ér]", "[ì]", "[ìn]", "[ìng]",
    "[í]", "[ín]", "[íng]", "[ò]", "[òng]", "[òu]", "[ó]", "[óng]", "[óu]", "[ù]", "[ùn]", "[ú]", "[ún]", "[ā]",
    "[āi]", "[ān]", "[āng]", "[āo]", "[ē]", "[ēi]", "[ēn]", "[ēng]", "[ě]", "[ěi]", "[ěn]", "[ěng]", "[ěr]", "[ī]",
    "[īn]", "[īng]", "[ō]", "[ōng]", "[ōu]", "[ū]", "[ūn]", "[ǎ]", "[ǎi]", "[ǎn]", "[ǎng]", "[ǎo]", "[ǐ]", "[ǐn]",
    "[ǐng]", "[ǒ]", "[ǒng]", "[ǒu]", "[ǔ]", "[ǔn]", "[ǘ]", "[ǚ]", "[ǜ]",
};

std::vector<tokenizers::LlamaBpeAddedToken> build_special_tokens() {
    std::vector<tokenizers::LlamaBpeAddedToken> tokens;
    std::int32_t id = kFirstSpecialId;
    for (const char* text : kSpecialTokenTexts) {
        tokenizers::LlamaBpeAddedToken token;
        token.content = text;
        token.id = id++;
        token.special = true;
        token.user_defined = true;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// A marker anywhere in the text leaves it untouched, so a caller can supply a system text of its
// own. Otherwise "Hi" becomes the system text, the marker, then "Hi", with no space between; an
// empty text still yields the system text and the marker.
std::string prompt_with_boundary(const std::string& text) {
    if (text.find(kEndOfPrompt) != std::string::npos) return text;
    return std::string(kDefaultSystemText) + kEndOfPrompt + text;
}

// Unlike prompt_with_boundary, the marker goes last: the instruction belongs to the part ahead of
// it, joined to the system text by one space.
std::string instruction_prompt(const std::string& instruction) {
    if (instruction.find(kEndOfPrompt) != std::string::npos) return instruction;
    return std::string(kDefaultSystemText) + " " + instruction + kEndOfPrompt;
}

// Looks at the ids, not the string. The two prompt builders already put the marker into the
// string, so this throws when the tokenizer did not turn it into the single id 151646.
void require_end_of_prompt(const std::vector<std::int32_t>& tokens, const char* what) {
    if (std::find(tokens.begin(), tokens.end(), kEndOfPromptId) == tokens.end()) {
        // The prompt is built from the caller's transcript or instruction.
        throw runtime::InvalidRequestError(std::string("CosyVoice3 ") + what + " must contain <|endofprompt|>");
    }
}

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static; the reference stays
// valid until the program ends.
const std::vector<tokenizers::LlamaBpeAddedToken>& cosyvoice3_special_tokens() {
    static const std::vector<tokenizers::LlamaBpeAddedToken> tokens = build_special_tokens();
    return tokens;
}

struct CosyVoice3TextTokenizer::Impl {
    std::shared_ptr<const tokenizers::LlamaBpeTokenizer> tokenizer;

    std::vector<std::int32_t> encode(const std::string& text) const { return tokenizer->encode(text, true); }
};

// The three files are looked up before anything is loaded, and impl_ is set last, so a missing
// file ends construction before the vocabulary is read.
CosyVoice3TextTokenizer::CosyVoice3TextTokenizer(std::shared_ptr<const CosyVoice3Assets> assets) {
    if (!assets) throw std::runtime_error("CosyVoice3 tokenizer requires assets");
    tokenizers::LlamaBpeTokenizerSpec spec;
    spec.vocab_path = assets->resources.require_file("vocab_json");
    spec.merges_path = assets->resources.require_file("merges_txt");
    spec.tokenizer_config_path = assets->resources.require_file("tokenizer_config");
    spec.pre_tokenizer = kQwen2PreTokenizer;
    spec.added_tokens = cosyvoice3_special_tokens();
    impl_ = std::make_shared<const Impl>(Impl{tokenizers::load_llama_bpe_tokenizer(spec)});
}

// The boundary goes to the transcript and the target is encoded as given, so the check covers the
// prompt list alone.
CosyVoice3TextTokens CosyVoice3TextTokenizer::encode_zero_shot(const std::string& text,
                                                               const std::string& reference_text) const {
    CosyVoice3TextTokens tokens{impl_->encode(prompt_with_boundary(reference_text)), impl_->encode(text)};
    require_end_of_prompt(tokens.prompt_text, "zero-shot prompt");
    return tokens;
}

// With the prompt list empty, the boundary has to travel in the target, which is why the check
// looks there.
CosyVoice3TextTokens CosyVoice3TextTokenizer::encode_cross_lingual(const std::string& text) const {
    CosyVoice3TextTokens tokens{{}, impl_->encode(prompt_with_boundary(text))};
    require_end_of_prompt(tokens.target_text, "cross-lingual text");
    return tokens;
}

// The spoken text gets no boundary and no check; a marker written in it does not make up for one
// missing from the instruction's ids.
CosyVoice3TextTokens CosyVoice3TextTokenizer::encode_instruct(const std::string& text,
                                                              const std::string& instruction) const {
    CosyVoice3TextTokens tokens{impl_->encode(instruction_prompt(instruction)), impl_->encode(text)};
    require_end_of_prompt(tokens.prompt_text, "instruction");
    return tokens;
}

}  // namespace engine::models::cosyvoice3
