#include "tts-server/src/http/http_interface.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

// The library's own backlog of 5 drops connections beyond it under a burst of clients, and a
// dropped connection is retried by the client's system after a second or more; /status in such
// a burst would wait that long before any worker saw it.
#define CPPHTTPLIB_LISTEN_BACKLOG 128
#include <httplib.h>
#include <mutex>
#include <optional>
#include <thread>

#include "tts-server/src/engine/engine.h"
#include "tts-server/src/http/engine_gate.h"
#include "tts-server/src/http/json_body.h"
#include "tts-server/src/paths/path_containment.h"

namespace qmtts {
namespace {

constexpr std::size_t k_max_body = 1024U * 1024U;
constexpr const char* k_families[] = {"qwen3_tts", "cosyvoice3", "chatterbox"};

// Workers the engine gate never lets its requests take: two for loads and unloads beyond the
// syntheses, and two that only /status, /version and refusals ever use.
constexpr std::size_t k_control_room = 2;
constexpr std::size_t k_kept_workers = 2 + k_control_room;

using JsonObject = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

JsonObject new_object() {
    return JsonObject(cJSON_CreateObject(), &cJSON_Delete);
}

void answer(httplib::Response& response, int status, JsonObject object) {
    response.status = status;
    std::string body = "{}";
    if (object) {
        if (char* printed = cJSON_PrintUnformatted(object.get())) {
            body = printed;
            cJSON_free(printed);
        }
    }
    response.set_content(body, "application/json");
}

void refuse(httplib::Response& response, int status, const std::string& error, const std::string& detail = "") {
    JsonObject object = new_object();
    cJSON_AddStringToObject(object.get(), "error", error.c_str());
    if (!detail.empty()) cJSON_AddStringToObject(object.get(), "detail", detail.c_str());
    answer(response, status, std::move(object));
}

void refuse(httplib::Response& response, const Failure& failure) {
    refuse(response, failure.status, failure.error, failure.detail);
}

// A path member as the client meant it: absent when missing, not a string, or cut at a NUL.
std::optional<std::string> path_member(const JsonDocument& document, const cJSON* object, const char* name,
                                       bool& shortened) {
    const cJSON* member = string_member(object, name);
    shortened = member != nullptr && document.shortened(member);
    if (member == nullptr) return std::nullopt;
    return std::string(member->valuestring);
}

struct LoadedRecord {
    std::string family;
    std::string path;
};

// Everything the handlers share for the life of the server.
class Service {
public:
    explicit Service(const ServerConfig& config)
        : config_(config), engine_gate_(http_worker_count() - k_kept_workers, k_control_room) {}

    void version(httplib::Response& response) const {
        JsonObject object = new_object();
        cJSON_AddStringToObject(object.get(), "build", k_version_label);
        cJSON_AddStringToObject(object.get(), "vocalith", vocalith_build_version());
        cJSON_AddNumberToObject(object.get(), "abi", vocalith_abi_version());
        answer(response, 200, std::move(object));
    }

    void status(httplib::Response& response) {
        JsonObject object = new_object();
        {
            const std::lock_guard state(state_lock_);
            if (record_) {
                cJSON* loaded = cJSON_AddObjectToObject(object.get(), "loaded");
                cJSON_AddStringToObject(loaded, "family", record_->family.c_str());
                cJSON_AddStringToObject(loaded, "path", record_->path.c_str());
            } else {
                cJSON_AddNullToObject(object.get(), "loaded");
            }
        }
        cJSON_AddNumberToObject(object.get(), "rssBytes", static_cast<double>(resident_bytes()));
        answer(response, 200, std::move(object));
    }

    void load(const httplib::Request& request, httplib::Response& response) {
        const JsonDocument document(request.body);
        const cJSON* body = document.root();
        bool shortened = false;
        const std::optional<std::string> family = str(body, "family");
        const std::optional<std::string> path = path_member(document, body, "path", shortened);
        const std::optional<std::string> sha256 = str(body, "sha256");
        if (!family || !path || !sha256) {
            return refuse(response, 400, "bad_request", "family, path and sha256 are required");
        }
        if (std::find(std::begin(k_families), std::end(k_families), *family) == std::end(k_families)) {
            return refuse(response, 400, "bad_family", *family);
        }
        const std::optional<std::string> model = shortened ? std::nullopt : contained_existing(config_.root, *path);
        if (!model) return refuse(response, 400, "outside_root");

        const EngineGate::Pass engine = engine_gate_.enter(EngineGate::Use::control);
        if (engine.outcome() != EngineGate::Outcome::held) return refuse_busy(response);
        set_record(std::nullopt);
        Loaded loaded;
        if (const std::optional<Failure> failure = engine_.load(*family, *model, *sha256, loaded)) {
            std::fprintf(stderr, "quillmarsh-tts: load of %s failed: %s\n", family->c_str(), failure->error.c_str());
            return refuse(response, *failure);
        }
        set_record(LoadedRecord{*family, *model});
        std::fprintf(stderr, "quillmarsh-tts: loaded %s in %lld ms\n", family->c_str(),
                     static_cast<long long>(loaded.load_ms));
        JsonObject object = new_object();
        cJSON_AddTrueToObject(object.get(), "ok");
        cJSON_AddNumberToObject(object.get(), "loadMs", static_cast<double>(loaded.load_ms));
        cJSON* options = cJSON_AddArrayToObject(object.get(), "options");
        for (const std::string& name : loaded.options) cJSON_AddItemToArray(options, cJSON_CreateString(name.c_str()));
        answer(response, 200, std::move(object));
    }

    void unload(httplib::Response& response) {
        const EngineGate::Pass engine = engine_gate_.enter(EngineGate::Use::control);
        if (engine.outcome() != EngineGate::Outcome::held) return refuse_busy(response);
        engine_.unload();
        set_record(std::nullopt);
        JsonObject object = new_object();
        cJSON_AddTrueToObject(object.get(), "ok");
        answer(response, 200, std::move(object));
    }

    void synthesize(const httplib::Request& request, httplib::Response& response) {
        const JsonDocument document(request.body);
        const cJSON* body = document.root();
        SynthesisRequest asked;
        const std::optional<std::string> text = str(body, "text");
        const std::optional<std::string> language = str(body, "language");
        bool out_shortened = false;
        const std::optional<std::string> out = path_member(document, body, "out", out_shortened);
        if (!text || text->empty() || !language || language->empty() || !out) {
            return refuse(response, 400, "bad_request", "text, language and out are required");
        }
        asked.text = *text;
        asked.language = *language;
        asked.voice_id = str(body, "voiceId");

        const cJSON* reference = cJSON_GetObjectItemCaseSensitive(body, "reference");
        if (reference != nullptr && !cJSON_IsNull(reference)) {
            bool shortened = false;
            const std::optional<std::string> path =
                cJSON_IsObject(reference) ? path_member(document, reference, "path", shortened) : std::nullopt;
            if (!path) return refuse(response, 400, "bad_request", "reference.path is required");
            std::optional<std::string> resolved = shortened ? std::nullopt : contained_existing(config_.root, *path);
            if (!resolved) return refuse(response, 400, "outside_root");
            asked.reference = Reference{std::move(*resolved), str(reference, "text")};
        }

        const cJSON* options = cJSON_GetObjectItemCaseSensitive(body, "options");
        if (options != nullptr && !cJSON_IsNull(options)) {
            if (!cJSON_IsObject(options)) return refuse(response, 400, "bad_request", "options must be an object");
            for (const cJSON* member = options->child; member != nullptr; member = member->next) {
                const std::optional<std::string> value = option_text(member);
                // A value cut at a NUL is not the value the client sent.
                if (!value || document.shortened(member)) {
                    return refuse(response, 400, "bad_option", member->string == nullptr ? "" : member->string);
                }
                asked.options[member->string] = *value;
            }
        }

        std::optional<std::string> output = out_shortened ? std::nullopt : contained_output(config_.root, *out);
        if (!output) return refuse(response, 400, "outside_root");
        asked.out = std::move(*output);
        asked.root = config_.root;

        const CancelCheck cancel = [&request] { return request.is_connection_closed(); };
        const EngineGate::Pass engine = engine_gate_.enter(EngineGate::Use::synthesis, cancel);
        std::optional<Failure> failure;
        Synthesized synthesized;
        if (engine.outcome() == EngineGate::Outcome::busy) {
            failure = busy();
        } else if (engine.outcome() == EngineGate::Outcome::abandoned) {
            failure = Failure{499, "cancelled", ""};
        } else {
            failure = engine_.synthesize(asked, cancel, synthesized);
        }
        if (failure) {
            std::fprintf(stderr, "quillmarsh-tts: synthesis failed: %s\n", failure->error.c_str());
            return refuse(response, *failure);
        }
        JsonObject object = new_object();
        cJSON_AddNumberToObject(object.get(), "durationMs", static_cast<double>(synthesized.duration_ms));
        cJSON_AddNumberToObject(object.get(), "sampleRate", synthesized.sample_rate);
        answer(response, 200, std::move(object));
    }

private:
    static Failure busy() { return {503, "busy", "too many requests are waiting for the engine"}; }
    static void refuse_busy(httplib::Response& response) { refuse(response, busy()); }

    void set_record(std::optional<LoadedRecord> record) {
        const std::lock_guard state(state_lock_);
        record_ = std::move(record);
    }

    const ServerConfig& config_;
    Engine engine_;
    EngineGate engine_gate_;
    std::mutex state_lock_;
    std::optional<LoadedRecord> record_;
};

}  // namespace

bool bearer_matches(const std::string& header, const std::string& token) {
    constexpr std::string_view scheme = "Bearer ";
    if (!header.starts_with(scheme) || token.empty()) return false;
    const std::string_view given = std::string_view(header).substr(scheme.size());
    if (given.size() != token.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return difference == 0;
}

// Waiting syntheses sleep on the engine gate, so threads are cheap here; enough of them that
// dozens of clients may queue syntheses at once before any is told the server is busy.
std::size_t http_worker_count() {
    return std::max<std::size_t>(64, 4U * std::max(1U, std::thread::hardware_concurrency()));
}

bool serve(const ServerConfig& config, const std::function<void(int)>& on_listening) {
    httplib::Server server;
    Service service(config);
    const std::size_t workers = http_worker_count();
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Idle keep-alive connections hold workers too; let them go soon.
    server.set_keep_alive_timeout(1);
    // Without SO_REUSEPORT, which the library sets by default: a second process must not be
    // able to bind this port and share our connections.
    server.set_socket_options([](socket_t socket) {
        const int one = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    server.set_payload_max_length(k_max_body);
    server.set_pre_routing_handler([&config](const httplib::Request& request, httplib::Response& response) {
        if (bearer_matches(request.get_header_value("Authorization"), config.token)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        refuse(response, 401, "unauthorized");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/version", [&service](const httplib::Request&, httplib::Response& response) {
        service.version(response);
    });
    server.Get("/status", [&service](const httplib::Request&, httplib::Response& response) {
        service.status(response);
    });
    server.Post("/load", [&service](const httplib::Request& request, httplib::Response& response) {
        service.load(request, response);
    });
    server.Post("/unload", [&service](const httplib::Request&, httplib::Response& response) {
        service.unload(response);
    });
    server.Post("/synthesize", [&service](const httplib::Request& request, httplib::Response& response) {
        service.synthesize(request, response);
    });

    constexpr const char* host = "127.0.0.1";
    int port = config.port;
    if (port != 0) {
        if (!server.bind_to_port(host, port)) return false;
    } else {
        port = server.bind_to_any_port(host);
        if (port < 1) return false;
    }
    on_listening(port);
    return server.listen_after_bind();
}

}  // namespace qmtts
