// GET /version, GET /status, POST /load and POST /unload against the test engine: the body
// checks, root containment of the model path, digest verification, family confirmation and
// what the loaded-model record shows after each outcome.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "tests/tts-server/support/speech_server_fixture.h"

namespace tts_server_testing {
namespace {

namespace fs = std::filesystem;

// What the test engine reads as a model: the family it claims to be and the options that a load
// reports back.
const std::string k_model = R"({"family":"qwen3_tts","request_options":["language","temperature","top_k"]})";

std::string load_body(const std::string& family, const std::string& path, const std::string& sha256) {
    return R"({"family":")" + family + R"(","path":")" + path + R"(","sha256":")" + sha256 + R"("})";
}

// The text that loaded_record() gives for a loaded model; with none loaded it gives "null".
std::string record(const std::string& family, const std::string& path) {
    return R"({"family":")" + family + R"(","path":")" + path + R"("})";
}

// The same answer is expected whether the file itself was changed or a folder above it was
// swapped.
const std::string k_changed =
    R"({"error":"load_failed","detail":"the model file or a folder on its path changed while it was loaded"})";

using LoadTest = SpeechServerTest;

// The test engine's hold files and stage marks kept outside the root, so that the folders of a
// model change only as the test changes them.
class LoadWithHoldsOutsideTest : public SpeechServerTest {
protected:
    // The variable has to be set while the base class sets up, and it is taken away again right
    // after, so that later tests in this process do not inherit it.
    void SetUp() override {
        ::setenv("QUILLMARSH_TTS_TEST_HOLD_DIR", holds_.path().c_str(), 1);
        SpeechServerTest::SetUp();
        ::unsetenv("QUILLMARSH_TTS_TEST_HOLD_DIR");
    }

    // A member, so the folder exists before SetUp names it and lasts as long as the test.
    TemporaryRoot holds_;
};

TEST_F(LoadTest, VersionAndStatusBeforeAnyLoad) {
    EXPECT_EQ(get("/version").body, R"({"build":"0.9.5-qm.3","vocalith":"0.9.5","abi":768})");
    const Reply status = get("/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(status.body.starts_with(R"({"loaded":null,"rssBytes":)")) << status.body;
    // The 10 skips rssBytes and the quote and colon behind it; stoll then stops at the first
    // character that is no digit.
    const long long rss = std::stoll(status.body.substr(status.body.find("rssBytes") + 10));
    // The real figure varies from run to run. More than one mebibyte is enough to tell a
    // measurement from a zero or a count in larger units.
    EXPECT_GT(rss, 1024 * 1024);
}

TEST_F(LoadTest, BodiesWithoutTheThreeWholeStringsOrWithAnotherFamilyAreRefused) {
    const std::string model = root_->write("m.json", k_model);
    // The model exists and its digest is right, so each refusal comes from what the case spoils in
    // the body and not from the file.
    const std::string digest = file_sha256(model);
    const std::string required = R"({"error":"bad_request","detail":"family, path and sha256 are required"})";
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {"not json", required},
        {"", required},
        {"[]", required},
        {R"({"path":")" + model + R"(","sha256":")" + digest + R"("})", required},
        {R"({"family":"qwen3_tts","path":")" + model + R"("})", required},
        {R"({"family":"qwen3_tts","path":7,"sha256":")" + digest + R"("})", required},
        {R"({"family":"qwen3_tts","path":")" + model + R"(","sha256":null})", required},
        {R"({"Family":"qwen3_tts","path":")" + model + R"(","sha256":")" + digest + R"("})", required},
        {load_body("Qwen3_tts", model, digest), R"({"error":"bad_family","detail":"Qwen3_tts"})"},
        {load_body("qwen3-tts", model, digest), R"({"error":"bad_family","detail":"qwen3-tts"})"},
        {load_body("scripted", model, digest), R"({"error":"bad_family","detail":"scripted"})"},
        {load_body("", model, digest), R"({"error":"bad_family"})"},
        // cJSON would cut the text at the NUL and load qwen3_tts.
        {load_body("qwen3_tts\\u0000x", model, digest),
         R"({"error":"bad_request","detail":"family contains a NUL character"})"},
        {load_body("qwen3_tts", model, digest + "\\u0000"),
         R"({"error":"bad_request","detail":"sha256 contains a NUL character"})"},
        // A member name cut at a NUL could pass for another: the body is not taken.
        {R"({"family\u0000x":"qwen3_tts","path":")" + model + R"(","sha256":")" + digest + R"("})", required},
        {R"({"family":"qwen3_tts","path":")" + model + R"(","sha256":")" + digest + R"(","x\u0000":1})", required},
    };
    // Member names and families are matched to the letter: "Family" counts as missing and
    // "Qwen3_tts" as unknown. An empty family is present, so it is a bad family and not a missing
    // one, and the reply then has no detail.
    for (const auto& c : cases) {
        const Reply reply = post("/load", c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
    // Refused bodies leave no line in the server's log.
    EXPECT_EQ(server_->standard_error(), "");
}

// The path is judged by where it leads, not by how it is spelled: links and ".." are followed
// before it is compared with the root.
TEST_F(LoadTest, ModelPathsMustResolveInsideTheRoot) {
    TemporaryRoot sibling;
    const std::string outside = sibling.write("m.json", k_model);
    const std::string inside = root_->write("m.json", k_model);
    // The link itself lies inside the root and only its target is outside, so a check of the
    // written path would let it through.
    fs::create_symlink(outside, root() + "/leak.json");
    // A directory whose name begins with the root's.
    fs::create_directories(root() + "x");
    // With a root of /tmp/r this is /tmp/rx/m.json, which a plain comparison of beginnings would
    // take for a path inside the root.
    const std::string prefixed = root() + "x/m.json";
    fs::copy_file(inside, prefixed);
    const std::string relative_up = root() + "/../" + fs::path(sibling.path()).filename().string() + "/m.json";
    // The files outside hold the same text as the one inside, so this digest fits them too and
    // only their place can have them refused.
    const std::string digest = file_sha256(inside);
    const std::string paths[] = {
        "/etc/passwd", outside, relative_up, root() + "/leak.json", prefixed, root(), root() + "/",
        root() + "/missing.json", "", "m.json",
        // cJSON would end the string at the NUL and name the model itself.
        inside + "\\u0000.txt", inside + "\\u0000",
    };
    // A missing file, a file outside and the root itself get one and the same answer, so the reply
    // does not tell what exists beyond the root.
    for (const std::string& path : paths) {
        const Reply reply = post("/load", load_body("qwen3_tts", path, digest));
        EXPECT_EQ(reply.status, 400) << path;
        EXPECT_EQ(reply.body, R"({"error":"outside_root"})") << path;
    }
    // This folder lies beside the temporary root and not in it, so the test has to remove it
    // itself.
    fs::remove_all(root() + "x");
    EXPECT_EQ(loaded_record(), "null");
}

TEST_F(LoadTest, ALoadReportsItsOptionsAndTheCanonicalPath) {
    const std::string model = root_->write("m.json", k_model);
    fs::create_directories(root() + "/sub");
    std::string upper = file_sha256(model);
    // The digest is sent in capitals to show that the case of its hex digits does not matter. The
    // cast is needed because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The folder sub was created above because a path through it can only be resolved if it
    // exists.
    const Reply reply = post("/load", load_body("qwen3_tts", root() + "/sub/../m.json", upper));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string prefix = R"({"ok":true,"loadMs":)";
    const std::string suffix = R"(,"options":["language","temperature","top_k"]})";
    ASSERT_TRUE(reply.body.starts_with(prefix) && reply.body.ends_with(suffix)) << reply.body;
    // What is left between the fixed beginning and end is the load time, the one part that differs
    // between runs.
    const std::string load_ms = reply.body.substr(prefix.size(), reply.body.size() - prefix.size() - suffix.size());
    EXPECT_EQ(load_ms.find_first_not_of("0123456789"), std::string::npos) << load_ms;
    EXPECT_EQ(loaded_record(), record("qwen3_tts", model));
    // The log must give the same number as the reply, and comparing the whole text shows that the
    // load wrote nothing else.
    EXPECT_EQ(server_->error_text_containing(" ms\n"), "quillmarsh-tts: loaded qwen3_tts in " + load_ms + " ms\n");

    // Through a link inside the root, the record names the file itself.
    const std::string other = root_->write("c.json", R"({"family":"cosyvoice3"})");
    fs::create_symlink(other, root() + "/link.json");
    // The first model is still loaded; a second load takes its place without an unload in between.
    const Reply second = post("/load", load_body("cosyvoice3", root() + "/link.json", file_sha256(other)));
    // A model file that names no options gives an empty list, not a missing member.
    EXPECT_EQ(second.body.substr(second.body.find("\"options\"")), R"("options":[]})");
    EXPECT_EQ(loaded_record(), record("cosyvoice3", other));
}

TEST_F(LoadTest, EveryFailedLoadLeavesNothingLoaded) {
    const std::string good = root_->write("m.json", k_model);
    const std::string chatterbox = root_->write("c.json", R"({"family":"chatterbox"})");
    // The raise member makes the test engine throw at the named step, here while loading and below
    // when the session is created, after the load itself has succeeded.
    const std::string raising = root_->write("r.json", R"({"family":"qwen3_tts","raise":{"load":"runtime_error"}})");
    const std::string no_session =
        root_->write("s.json", R"({"family":"qwen3_tts","raise":{"create_session":"invalid_argument"}})");
    const std::string empty = root_->write("empty.json", "");
    const std::string fifo = root() + "/fifo.json";
    // Opening a FIFO to read normally waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(root() + "/dir.json");
    const struct {
        std::string family;
        std::string path;
        std::string sha256;
        int status;
        std::string body;
    } cases[] = {
        {"qwen3_tts", good, std::string(64, '0'), 409, R"({"error":"hash_mismatch"})"},
        {"qwen3_tts", good, "", 409, R"({"error":"hash_mismatch"})"},
        {"qwen3_tts", good, file_sha256(good) + "0", 409, R"({"error":"hash_mismatch"})"},
        {"qwen3_tts", chatterbox, file_sha256(chatterbox), 500,
         R"({"error":"load_failed","detail":"the file is a chatterbox model"})"},
        {"qwen3_tts", raising, file_sha256(raising), 500,
         R"({"error":"load_failed","detail":"scripted runtime_error at load"})"},
        {"qwen3_tts", no_session, file_sha256(no_session), 500,
         R"({"error":"load_failed","detail":"scripted invalid_argument at create_session"})"},
        // A FIFO must not hang the engine lock; a directory has nothing to hash.
        {"qwen3_tts", fifo, "", 500, R"({"error":"load_failed","detail":"the model file cannot be read"})"},
        {"qwen3_tts", root() + "/dir.json", "", 500,
         R"({"error":"load_failed","detail":"the model file cannot be read"})"},
    };
    // Digests that do not fit give 409, whether wrong, empty or one character too long; a file
    // that cannot be read or used gives 500.
    for (const auto& c : cases) {
        // A good model is loaded before each case. Without it, "null" at the end would not show
        // that the failed load also gave up the earlier model.
        ASSERT_EQ(load("qwen3_tts", good).status, 200);
        EXPECT_EQ(loaded_record(), record("qwen3_tts", good));
        const Reply reply = post("/load", load_body(c.family, c.path, c.sha256));
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
        EXPECT_EQ(loaded_record(), "null") << c.path;
    }
    // The mismatch cases run before those that end in load_failed, so once a load_failed line is
    // in the log the earlier lines are there as well.
    EXPECT_NE(server_->error_text_containing("failed: load_failed\n").find(
                  "quillmarsh-tts: load of qwen3_tts failed: hash_mismatch\n"),
              std::string::npos);

    // An empty file hashes to the digest of no bytes and then fails in the engine.
    const Reply reply = post("/load", load_body("qwen3_tts", empty,
                                                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(reply.status, 500);
    // Only the beginning is compared, as the detail is the engine's own message about an empty
    // file.
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"load_failed","detail":")")) << reply.body;
}

// The digest only vouches for the bytes that were hashed. If the file changes before the engine
// reads it, the load has to fail although the digest was right.
TEST_F(LoadTest, AModelChangedAfterItsDigestWasTakenIsNotLoaded) {
    const std::string replacement = R"({"family":"qwen3_tts","request_options":["swapped"]})";
    const struct {
        const char* what;
        std::function<void(const std::string& path)> change;
    } cases[] = {
        {"replaced by rename",
         [&](const std::string& path) {
             // Written under another name and then moved over the model, so the path leads to a
             // different file. The second case keeps the same file and changes its contents; a
             // check of the file's identity alone would miss that one.
             root_->write("new.json", replacement);
             fs::rename(root() + "/new.json", path);
         }},
        {"rewritten in place", [&](const std::string& path) { std::ofstream(path, std::ios::trunc) << replacement; }},
    };
    for (const auto& c : cases) {
        const std::string model = root_->write("m.json", k_model);
        const std::string digest = file_sha256(model);
        // Put in place before the request is sent, or the engine could run past the point where it
        // should stop.
        EngineHold hold(model);
        // The engine stops after the digest was taken, before it reads the file.
        auto reply = std::async(std::launch::async, [&] { return post("/load", load_body("qwen3_tts", model, digest)); });
        ASSERT_TRUE(hold.reached("loading")) << c.what;
        c.change(model);
        // The change is complete by now, so the engine reads the replacement and not a
        // half-written file.
        hold.release();
        const Reply answered = reply.get();
        EXPECT_EQ(answered.status, 500) << c.what;
        EXPECT_EQ(answered.body, k_changed) << c.what;
        EXPECT_EQ(loaded_record(), "null") << c.what;
        // A mark left behind would make reached("loading") true at once in the next case, before
        // its own load had got that far.
        fs::remove(model + ".loading");
    }
}

// The engine opens the model by name. A folder on the way, moved aside while the engine reads
// and moved back before the server looks again, leaves the hashed file as it was; the bytes
// the engine read were another file's all the same.
TEST_F(LoadWithHoldsOutsideTest, AFolderSwappedWhileTheEngineReadsTheModelFailsTheLoad) {
    const std::string replacement = R"({"family":"qwen3_tts","request_options":["swapped"]})";
    const struct {
        const char* what;
        // The case left alone goes through the same holds and must load, which shows that the
        // waiting by itself does not fail a load.
        bool swapped;
    } cases[] = {{"left alone", false}, {"swapped and back", true}};
    for (const auto& c : cases) {
        fs::create_directories(root() + "/sub");
        const std::string model = root_->write("sub/m.json", k_model);
        const std::string digest = file_sha256(model);
        // Every change below lands on a later tick than the folder's last one.
        wait_for_the_next_tick(root() + "/sub", holds_.path() + "/tick");
        // Two stops enclose the engine's read: the first before it opens the file, the second
        // after it has the bytes. The folder is swapped at the first and put back at the second.
        EngineHold before_reading(holds_.path() + "/m.json", "loading");
        EngineHold after_reading(holds_.path() + "/m.json", "read");
        auto reply = std::async(std::launch::async, [&] { return post("/load", load_body("qwen3_tts", model, digest)); });
        ASSERT_TRUE(before_reading.reached("loading")) << c.what;
        if (c.swapped) {
            // The rename takes the hashed file along untouched; a new folder of the same name then
            // offers the replacement under the model's path.
            fs::rename(root() + "/sub", root() + "/aside");
            fs::create_directories(root() + "/sub");
            root_->write("sub/m.json", replacement);
        }
        before_reading.release();
        ASSERT_TRUE(after_reading.reached("read")) << c.what;
        if (c.swapped) {
            fs::remove_all(root() + "/sub");
            fs::rename(root() + "/aside", root() + "/sub");
        }
        after_reading.release();
        const Reply answered = reply.get();
        if (c.swapped) {
            EXPECT_EQ(answered.status, 500) << c.what;
            EXPECT_EQ(answered.body, k_changed) << c.what;
            EXPECT_EQ(loaded_record(), "null") << c.what;
        } else {
            EXPECT_EQ(answered.status, 200) << c.what << answered.body;
            EXPECT_EQ(loaded_record(), record("qwen3_tts", model)) << c.what;
        }
        // In both cases the path leads to the hashed bytes again, so taking the digest a second
        // time would not reveal the swap.
        EXPECT_EQ(file_sha256(model), digest) << c.what;
        fs::remove_all(root() + "/sub");
        // Both marks are cleared so that the next case waits for its own load to reach each stage.
        for (const char* mark : {"/m.json.loading", "/m.json.read"}) fs::remove(holds_.path() + mark);
    }
}

TEST_F(LoadTest, UnloadForgetsTheModel) {
    // With nothing loaded, an unload still succeeds, so a client may send it without asking for
    // the status first.
    EXPECT_EQ(post("/unload", "").body, R"({"ok":true})");
    ASSERT_EQ(load_model("chatterbox", "m.json", R"({"family":"chatterbox"})").status, 200);
    // The request needs no body, and one that is not even JSON does no harm.
    EXPECT_EQ(post("/unload", "ignored").body, R"({"ok":true})");
    EXPECT_EQ(loaded_record(), "null");
    // The body is a complete request, so the 409 comes from the missing model and not from a fault
    // in the request.
    const Reply reply = post("/synthesize", R"({"text":"hi","language":"en","out":")" + root() + R"(/o.wav"})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"error":"no_model"})");
    // The registry outlives the model: loading again works.
    EXPECT_EQ(load("chatterbox", root() + "/m.json").status, 200);
}

}  // namespace
}  // namespace tts_server_testing
