/*
 * Fetches a family's model contract and checks option names against the key sets it declares. Only
 * names are compared here, not values. Both validators stop at the first undeclared key and return
 * silently when there is none.
 */
#include "engine/runtime/spec_backed_loader.h"

#include "engine/options/invalid_request_error.h"

namespace engine::runtime {
namespace {

// Where users find every option a family takes, and where a newer engine is published.
constexpr std::string_view published_model_specs = "https://quillmarsh.app/vocalith/model_specs/";
constexpr std::string_view release_page = "https://quillmarsh.app/vocalith/releases";

}  // namespace

std::shared_ptr<const model_spec::ModelContract> require_model_contract(std::string family) {
    auto contract = model_spec::model_contract(family);
    if (!contract) throw std::runtime_error(family + " requires a schema v1 model contract");
    // The contract is moved into shared, read-only ownership, so a loaded model and its sessions
    // can hold the same one without copying it.
    return std::make_shared<const model_spec::ModelContract>(std::move(*contract));
}

void validate_spec_backed_session_options(const SessionOptions& options, const model_spec::ModelContract& contract,
                                          std::string_view prefix, std::string_view label) {
    // The dot keeps a prefix from matching a longer name: with prefix "abc", "abc.x" is checked
    // while "abcd.x" is skipped.
    const std::string own_prefix = std::string(prefix) + ".";
    for (const auto& [key, value] : options.options) {
        if (key.starts_with(own_prefix) && !contract.session_option_keys.contains(key)) {
            throw InvalidRequestError("unknown " + std::string(label) + " session option: " + key);
        }
    }
}

void validate_spec_backed_request_options(const OptionMap& options, const model_spec::ModelContract& contract,
                                          std::string_view label) {
    for (const auto& [key, value] : options) {
        // No prefix filter applies here, unlike for session options, so a key meant for another
        // family is refused too.
        if (contract.request_option_keys.contains(key)) continue;
        // The label only words the message; the specification's file name comes from the
        // contract's own family name.
        throw InvalidRequestError("unknown " + std::string(label) + " request option: " + key +
                                  ". The option may be misspelled or require a newer Vocalith runtime. "
                                  "Supported options: " +
                                  std::string(published_model_specs) + contract.metadata.family +
                                  ".json. Update Vocalith: " + std::string(release_page));
    }
}

}  // namespace engine::runtime
