#include "tts-server/src/http/http_interface.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

// The library's own backlog of 5 drops connections beyond it under a burst of clients, and a
// dropped connection is retried by the client's system after a second or more; /status in such
// a burst would wait that long before the front door saw it. Room for thousands (the system
// may allow fewer): strangers put out at the connection bound come straight back, and /status
// must not find the queue full.
#define CPPHTTPLIB_LISTEN_BACKLOG 4096
#include <httplib.h>
#include <mutex>
#include <optional>
#include <thread>

#include "tts-server/src/engine/engine.h"
#include "tts-server/src/http/engine_gate.h"
#include "tts-server/src/http/front_door.h"
#include "tts-server/src/http/json_body.h"
#include "tts-server/src/os/descriptor_limit.h"
#include "tts-server/src/paths/held_root.h"
#include "tts-server/src/paths/path_redaction.h"

namespace qmtts {
namespace {

constexpr std::size_t k_max_body = 1024U * 1024U;
constexpr const char* k_families[] = {"qwen3_tts", "cosyvoice3", "chatterbox"};

// Workers the engine gate never lets its requests take: two for loads and unloads beyond the
// syntheses, and two that only /status, /version and refusals ever use.
constexpr std::size_t k_control_room = 2;
constexpr std::size_t k_kept_workers = 2 + k_control_room;

// A request must arrive whole soon after its first byte: our client sends it at once, so these
// bound only clients that dribble. The head within 5 s, then the body (1 MiB at most, a few
// milliseconds on loopback) within 5 s more. Between requests a connection may idle for 1 s.
// A connection's first head is awaited by the front door (its patience); these bound the
// requests that follow it on the same connection.
constexpr std::time_t k_header_deadline_ms = 5000;
constexpr std::time_t k_body_deadline_ms = 5000;
constexpr std::time_t k_keep_alive_s = 1;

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

// A text cut at a NUL is not what the client sent; it is refused, never used shortened.
void refuse_nul(httplib::Response& response, const std::string& member) {
    refuse(response, 400, "bad_request", member + " contains a NUL character");
}

// The body as HTTP/1.1 frames it, by its length or a transfer coding; a request with neither
// (curl -X POST without data) has none, and nothing is waited for. Whatever the framing or
// the content type, no more than k_max_body bytes are read: at the first byte beyond, reading
// stops and the request is refused and its connection closed, as the library does for a
// length over the limit; draining the rest would hold a worker as long as the client sends.
// Nothing when the body is too long (413) or did not arrive whole in time (the library's
// status).
std::optional<std::string> read_body(const httplib::Request& request, const httplib::ContentReader& reader,
                                     httplib::Response& response) {
    if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) return std::string();
    std::string body;
    bool too_long = false;
    const auto keep = [&body, &too_long](const char* data, std::size_t size) {
        too_long = size > k_max_body - body.size();
        if (!too_long) body.append(data, size);
        return !too_long;
    };
    // A multipart body is read through to keep the connection in step, and is no JSON.
    const bool multipart = request.is_multipart_form_data();
    const bool read = multipart ? reader([](const httplib::MultipartFormData&) { return true; }, keep) : reader(keep);
    if (too_long) response.status = 413;
    if (!read || too_long) {
        response.set_header("Connection", "close");
        return std::nullopt;
    }
    if (multipart) body.clear();
    return body;
}

struct LoadedRecord {
    std::string family;
    std::string path;
};

// Everything the handlers share for the life of the server.
class Service {
public:
    explicit Service(const ServerConfig& config)
        : config_(config), root_(config.root), engine_gate_(http_worker_count() - k_kept_workers, k_control_room) {}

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

    void load(const std::string& text, httplib::Response& response) {
        const JsonDocument document(text);
        const cJSON* body = document.root();
        const std::optional<std::string> family = str(body, "family");
        const std::optional<std::string> path = str(body, "path");
        const std::optional<std::string> sha256 = str(body, "sha256");
        if (!family || !path || !sha256) {
            return refuse(response, 400, "bad_request", "family, path and sha256 are required");
        }
        for (const char* name : {"family", "sha256"}) {
            if (document.holds_nul(body, name)) return refuse_nul(response, name);
        }
        if (std::find(std::begin(k_families), std::end(k_families), *family) == std::end(k_families)) {
            return refuse(response, 400, "bad_family", *family);
        }
        // A path cut at a NUL would name another file.
        const std::optional<HeldFile> model =
            document.holds_nul(body, "path") ? std::nullopt : root_.existing(*path);
        if (!model) return refuse(response, 400, "outside_root");

        const EngineGate::Pass engine = engine_gate_.enter(EngineGate::Use::control);
        if (engine.outcome() != EngineGate::Outcome::held) return refuse_busy(response);
        set_record(std::nullopt);
        Loaded loaded;
        if (const std::optional<Failure> failure = engine_.load(*family, *model, *sha256, loaded)) {
            std::fprintf(stderr, "quillmarsh-tts: load of %s failed: %s\n", family->c_str(), failure->error.c_str());
            return answer_failure(response, *failure);
        }
        set_record(LoadedRecord{*family, model->path()});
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

    void synthesize(const std::string& text_body, const CancelCheck& cancel, httplib::Response& response) {
        const JsonDocument document(text_body);
        const cJSON* body = document.root();
        SynthesisRequest asked;
        const std::optional<std::string> text = str(body, "text");
        const std::optional<std::string> language = str(body, "language");
        const std::optional<std::string> out = str(body, "out");
        if (!text || text->empty() || !language || language->empty() || !out) {
            return refuse(response, 400, "bad_request", "text, language and out are required");
        }
        for (const char* name : {"text", "language"}) {
            if (document.holds_nul(body, name)) return refuse_nul(response, name);
        }
        asked.text = *text;
        asked.language = *language;
        if (document.holds_nul(body, "voiceId")) return refuse_nul(response, "voiceId");
        asked.voice_id = str(body, "voiceId");

        const cJSON* reference = cJSON_GetObjectItemCaseSensitive(body, "reference");
        if (reference != nullptr && !cJSON_IsNull(reference)) {
            const std::optional<std::string> path = cJSON_IsObject(reference) ? str(reference, "path") : std::nullopt;
            if (!path) return refuse(response, 400, "bad_request", "reference.path is required");
            std::optional<HeldFile> held =
                document.holds_nul(reference, "path") ? std::nullopt : root_.existing(*path);
            if (!held) return refuse(response, 400, "outside_root");
            if (document.holds_nul(reference, "text")) return refuse_nul(response, "reference.text");
            asked.reference = Reference{std::move(*held), str(reference, "text")};
        }

        const cJSON* options = cJSON_GetObjectItemCaseSensitive(body, "options");
        if (options != nullptr && !cJSON_IsNull(options)) {
            if (!cJSON_IsObject(options)) {
                return refuse(response, 400, "bad_request", "options must be an object");
            }
            for (const cJSON* member = options->child; member != nullptr; member = member->next) {
                const std::optional<std::string> value = option_text(member);
                // A value cut at a NUL is not the value the client sent.
                if (!value || document.shortened(member)) {
                    return refuse(response, 400, "bad_option", member->string == nullptr ? "" : member->string);
                }
                asked.options[member->string] = *value;
            }
        }

        std::optional<HeldOutput> output = document.holds_nul(body, "out") ? std::nullopt : root_.output(*out);
        if (!output) return refuse(response, 400, "outside_root");
        asked.out = std::move(*output);
        asked.root = &root_;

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
            return answer_failure(response, *failure);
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

    // Engine texts may name the engine's own files; the client sees only paths of its own.
    void answer_failure(httplib::Response& response, const Failure& failure) const {
        refuse(response, failure.status, failure.error, redact_outside_paths(failure.detail, config_.root));
    }

    const ServerConfig& config_;
    const HeldRoot root_;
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
// dozens of clients may queue syntheses at once before any is told the server is busy. Only
// connections whose head carried the token reach them, so no stranger ever holds one.
std::size_t http_worker_count() {
    return std::max<std::size_t>(128, 8U * std::max(1U, std::thread::hardware_concurrency()));
}

bool serve(const ServerConfig& config, const std::function<void(int)>& on_listening) {
    const std::size_t workers = http_worker_count();
    const DoorLimits limits = door_limits_for(current_descriptor_limit());
    httplib::Server server;
    Service service(config);
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Idle keep-alive connections hold workers too; let them go soon.
    server.set_keep_alive_timeout(k_keep_alive_s);
    server.set_request_read_deadlines(k_header_deadline_ms, k_body_deadline_ms);
    // Filled in once the door exists; no connection is handed on before.
    std::atomic<FrontDoor*> door{nullptr};
    server.set_connection_observer([&door](socket_t, httplib::Server::ConnectionEvent event) {
        FrontDoor* const counting = door;
        if (event == httplib::Server::ConnectionEvent::closing && counting != nullptr) counting->handed_closed();
        return true;
    });
    // Without SO_REUSEPORT, which the library sets by default: a second process must not be
    // able to bind this port and share our connections.
    server.set_socket_options([](socket_t socket) {
        const int one = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    server.set_payload_max_length(k_max_body);
    // The front door passes on only heads with the token; every request, the later ones on a
    // kept-alive connection too, is checked here.
    server.set_pre_routing_handler([&config](const httplib::Request& request, httplib::Response& response) {
        if (bearer_matches(request.get_header_value("Authorization"), config.token)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        refuse(response, 401, "unauthorized");
        // A refused client keeps no connection to hold a worker with.
        response.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/version", [&service](const httplib::Request&, httplib::Response& response) {
        service.version(response);
    });
    server.Get("/status", [&service](const httplib::Request&, httplib::Response& response) {
        service.status(response);
    });
    // The POST routes read their bodies themselves, so a request without one is not waited on.
    server.Post("/load", [&service](const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& reader) {
        if (const std::optional<std::string> body = read_body(request, reader, response)) service.load(*body, response);
    });
    // The body of /unload means nothing; it is read only to keep the connection in step.
    server.Post("/unload", [&service](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& reader) {
        if (read_body(request, reader, response)) service.unload(response);
    });
    server.Post("/synthesize", [&service](const httplib::Request& request, httplib::Response& response,
                                          const httplib::ContentReader& reader) {
        const std::optional<std::string> body = read_body(request, reader, response);
        if (!body) return;
        const CancelCheck cancel = [&request] { return request.is_connection_closed(); };
        service.synthesize(*body, cancel, response);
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

    std::thread workers_thread([&server] { server.serve_handed_over(); });
    server.wait_until_ready();
    FrontDoor front_door(server.listening_socket(), config.token, limits, open_readiness_poller(),
                         [&server](int connection, std::string read_ahead) {
                             return server.hand_over(connection, std::move(read_ahead));
                         });
    door = &front_door;
    const bool served = front_door.run();
    server.stop();
    workers_thread.join();
    door = nullptr;
    return served;
}

}  // namespace qmtts
