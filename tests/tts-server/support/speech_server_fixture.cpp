#include "tests/tts-server/support/speech_server_fixture.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace tts_server_testing {

TemporaryRoot::TemporaryRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qmtts-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, hence the mutable buffer. On failure the
    // path stays empty, which SetUp checks and the destructor uses to skip the removal.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = std::filesystem::canonical(pattern).string();
}

TemporaryRoot::~TemporaryRoot() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryRoot::write(const std::string& name, const std::string& bytes) const {
    const std::string path = path_ + "/" + name;
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // a caller sees the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

// With the model "m.json", stage "read" gives "m.json.read.hold" and no stage gives "m.json.hold".
// hold_ is built from model_, so model_ must stay declared first.
EngineHold::EngineHold(std::string model_path, std::string stage)
    : model_(std::move(model_path)), hold_(model_ + (stage.empty() ? "" : "." + stage) + ".hold") {
    std::ofstream(hold_).flush();
}

bool EngineHold::reached(const std::string& stage) const {
    const auto deadline = std::chrono::steady_clock::now() + k_patience;
    while (!std::filesystem::exists(model_ + "." + stage)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void EngineHold::release() {
    std::error_code ignored;
    // The destructor calls this again after an explicit release; the error code keeps a file that
    // is already gone from throwing there.
    std::filesystem::remove(hold_, ignored);
}

void wait_for_the_next_tick(const std::string& path, const std::string& probe) {
    struct stat held {};
    ASSERT_EQ(::stat(path.c_str(), &held), 0);
    for (;;) {
        // Each pass rewrites the probe to give it a new status-change time; the loop ends once
        // that differs from the held file's in seconds or nanoseconds.
        std::ofstream(probe, std::ios::trunc) << "t";
        struct stat now {};
        ASSERT_EQ(::stat(probe.c_str(), &now), 0);
        if (now.st_ctim.tv_sec != held.st_ctim.tv_sec || now.st_ctim.tv_nsec != held.st_ctim.tv_nsec) break;
    }
    std::filesystem::remove(probe);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string file_sha256(const std::string& path) {
    // In blocks: the generated packages are about a gigabyte.
    std::ifstream in(path, std::ios::binary);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    // The last, short read fails but still reports its bytes: 2.5 MiB comes as two full blocks and
    // a half one, then a count of 0 ends the loop. A file that cannot be opened gives the digest
    // of no bytes.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    EVP_DigestFinal_ex(context.get(), digest, nullptr);
    std::string text;
    char pair[3];
    for (const unsigned char byte : digest) {
        // Two digits with a leading zero, so byte 0x0a adds "0a" and the text is always 64
        // characters long.
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

void SpeechServerTest::SetUp() {
    root_ = std::make_unique<TemporaryRoot>();
    ASSERT_FALSE(root().empty());
    parent_ = std::make_unique<ParentStandIn>();
    server_ = start(program());
    const std::string line = server_->first_line();
    const std::optional<Ready> ready = parse_ready_line(line);
    ASSERT_TRUE(ready) << line << server_->standard_error();
    ready_ = *ready;
}

void SpeechServerTest::TearDown() {
    // The server is killed and reaped first, while its parent and its root still exist. Resetting
    // an empty pointer does nothing, so this also works after a SetUp that stopped early.
    server_.reset();
    parent_.reset();
    root_.reset();
}

std::unique_ptr<ServerProcess> SpeechServerTest::start(const std::string& executable, std::vector<std::string> extra) {
    // Needs root_ and parent_ to be set. The returned object owns the child and kills it when
    // destroyed.
    std::vector<std::string> args{"--root", root(), "--parent-pid", std::to_string(parent_->pid())};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServerProcess>(executable, args, descriptor_limit());
}

Reply SpeechServerTest::get(const std::string& path) const {
    return exchange(ready_.port, request_text("GET", path, bearer()), patience_);
}

Reply SpeechServerTest::post(const std::string& path, const std::string& body) const {
    return exchange(ready_.port, request_text("POST", path, bearer(), body), patience_);
}

Reply SpeechServerTest::load(const std::string& family, const std::string& path) const {
    // The values go into the JSON unescaped, so they must hold no quotes or backslashes. The
    // digest is taken now: a file changed after this call no longer matches it.
    return post("/load", R"({"family":")" + family + R"(","path":")" + path + R"(","sha256":")" +
                             file_sha256(path) + R"("})");
}

Reply SpeechServerTest::load_model(const std::string& family, const std::string& name, const std::string& json) {
    return load(family, root_->write(name, json));
}

std::string SpeechServerTest::loaded_record() const {
    const Reply status = get("/status");
    cJSON* parsed = cJSON_Parse(status.body.c_str());
    // Stays when the body does not parse or has no "loaded" member; a member that is JSON null
    // prints as "null" instead.
    std::string text = "<no status>";
    if (const cJSON* loaded = cJSON_GetObjectItemCaseSensitive(parsed, "loaded")) {
        char* printed = cJSON_PrintUnformatted(loaded);
        text = printed;
        cJSON_free(printed);
    }
    cJSON_Delete(parsed);
    return text;
}

std::vector<std::string> SpeechServerTest::partial_files() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(root())) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".partial")) found.push_back(name);
    }
    // Directory iteration has no fixed order, so sorting lets tests compare the whole list.
    std::sort(found.begin(), found.end());
    return found;
}

std::string SpeechServerTest::recorded_request(const std::string& model_name) const {
    std::ifstream in(root() + "/" + model_name + ".request.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tts_server_testing
