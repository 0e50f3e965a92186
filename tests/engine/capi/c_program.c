/* Calls the C interface from C: the header is valid C99 and the functions are exported by the
 * shared library. Exits non-zero at the first unexpected answer. */
#include <stdio.h>
#include <string.h>

#include "engine/capi/vocalith.h"

/* Calls the C interface in one fixed sequence: versions and texts, options, a registry, a model
   load that has to be refused, the task list and a request. Each answer goes through check, which
   prints a mismatch, adds to this counter and lets the run go on. The exit code at the end is
   taken from the counter, so several mismatches show up in one run. */
static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

int main(void) {
    vocalith_registry* registry = NULL;
    vocalith_options* options = vocalith_options_create();
    vocalith_request* request = vocalith_request_create();
    vocalith_load_settings settings = {"QWEN3_TTS", NULL, NULL, NULL};
    vocalith_model* model = NULL;

    check(vocalith_abi_version() == 768, "abi version");
    check(strcmp(vocalith_build_version(), "0.9.5") == 0, "build version");
    check(strcmp(vocalith_status_string(VOCALITH_NOT_AVAILABLE), "not available") == 0, "status text");
    /* Read before the refused load below, which leaves its own text in the last error. */
    check(strcmp(vocalith_last_error(), "") == 0, "fresh last error");

    check(options != NULL && vocalith_options_set(options, "k", "v") == VOCALITH_OK, "options");
    check(vocalith_registry_create(NULL, &registry) == VOCALITH_OK, "registry");
    check(vocalith_model_load(registry, "/nonexistent", &settings, options, &model) == VOCALITH_UNSUPPORTED_FAMILY,
          "unsupported family");
    /* The refused load leaves model NULL, which is why it is absent from the free calls at the
       end. */
    check(model == NULL, "no model");
    check(strcmp(vocalith_last_error(), "unsupported family: QWEN3_TTS") == 0, "unsupported family text");

    check(vocalith_task_count() == 17, "task count");
    check(strcmp(vocalith_task_name(0), "vad") == 0, "first task");
    check(request != NULL && vocalith_request_set_text(request, "hello", "en") == VOCALITH_OK, "request text");
    check(vocalith_session_set_cancel(NULL, NULL, NULL) == VOCALITH_INVALID_ARGUMENT, "cancel without a session");

    vocalith_request_free(request);
    vocalith_registry_free(registry);
    vocalith_options_free(options);
    return failures == 0 ? 0 : 1;
}
