#!/usr/bin/env bash
# Speaks a text with the speech server and a generated demo model, into a WAV file.
#
#   bash scripts/run.sh ["text" [out.wav]]
#   bash scripts/run.sh --bench [--model demo|full|both] [--frames N]
#
# Sets the machine up and builds what is missing (incrementally), writes the demo model into
# build/demo-model/ once, starts quillmarsh-tts on that folder, loads the model, synthesises
# the text and stops the server. A second run reuses the build and the model.
# --bench instead measures synthesis through the server against the C interface directly, on
# the demo model and on a full-size model it writes into build/generated_models/ once.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILLMARSH_BUILD_DIR:-$here/build}
bench=0
if [[ "${1:-}" == --bench ]]; then
    bench=1
    shift
fi
text=${1:-Hello from Quillmarsh.}
out=${2:-$build/demo-model/quillmarsh-demo.wav}

fail() {
    echo "run: $*" >&2
    exit 1
}

if [[ ! -f "$build/build.ninja" ]]; then
    echo "run: setting up and building (the first time takes a few minutes)" >&2
fi
"$here/scripts/install-deps.sh" >/dev/null
if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ((bench)); then
    cmake --build "$build" --target bench_tts_server_synthesis >/dev/null || fail "the build failed"
    exec "$build/bench/tts-server/bench_tts_server_synthesis" "$@"
fi
cmake --build "$build" --target quillmarsh-tts demo_model >/dev/null || fail "the build failed"

model=$build/demo-model/quillmarsh-demo.gguf
root=$(dirname "$model")
case "$out" in
    /*) ;;
    *) out=$PWD/$out ;;
esac
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd -P)/$(basename "$out")
# The server writes only below its root; a file elsewhere is written in the root, then moved.
case "$out" in
    "$root"/*) target=$out ;;
    *) target=$root/output-$$.wav ;;
esac

# JSON string of a shell string: backslashes, quotes and control characters escaped.
json_string() {
    local s=$1 escaped="" c i code
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case "$c" in
            '\') escaped+='\\' ;;
            '"') escaped+='\"' ;;
            *)
                printf -v code '%d' "'$c"
                if ((code >= 0 && code < 32)); then
                    printf -v c '\\u%04x' "$code"
                fi
                escaped+=$c
                ;;
        esac
    done
    printf '"%s"' "$escaped"
}

log=$(mktemp)
trap 'rm -f "$log" "$root/output-$$.wav"' EXIT
coproc server { exec "$build/tts-server/quillmarsh-tts" --root "$root" --port 0 --parent-pid $$ 2>"$log"; }
server_pid=$server_PID
stop_server() {
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}
ready=""
read -r -t 30 ready <&"${server[0]}" || true
if [[ "$ready" != QUILLMARSH_TTS_READY* ]]; then
    stop_server
    fail "the speech server did not start: $(cat "$log")"
fi
port=$(grep -o '"port":[0-9]*' <<<"$ready" | cut -d: -f2)
token=$(grep -o '"token":"[0-9a-f]*"' <<<"$ready" | cut -d'"' -f4)

# POSTs a JSON body; prints the reply's body and fails with it unless the status is 200.
post() {
    local route=$1 body=$2 reply status
    reply=$(curl -sS -o - -w '\n%{http_code}' -H "Authorization: Bearer $token" \
        -H 'Content-Type: application/json' --data-binary "$body" "http://127.0.0.1:$port$route") ||
        { stop_server; fail "POST $route: no answer from the speech server"; }
    status=${reply##*$'\n'}
    reply=${reply%$'\n'*}
    if [[ "$status" != 200 ]]; then
        stop_server
        fail "POST $route answered $status: $reply"
    fi
    printf '%s' "$reply"
}

sha=$(sha256sum "$model" | cut -d' ' -f1)
post /load "{\"path\":$(json_string "$model"),\"sha256\":\"$sha\",\"family\":\"qwen3_tts\"}" >/dev/null
# The demo model never ends its speech by itself: the frames are set by the text's
# length (12.5 frames a second, about 15 characters a second, twice that and one more second),
# and never beyond what the model generates at most, its generation configuration's
# max_new_tokens (embedded in the GGUF file as text); the server refuses a cap above that.
frames=$(( ${#text} * 2 * 125 / 150 + 13 ))
capacity=$(LC_ALL=C grep -aom1 '"max_new_tokens": *[0-9]*' "$model" | grep -o '[0-9]*$' || true)
if [[ -n "$capacity" ]] && ((frames > capacity)); then
    frames=$capacity
fi
reply=$(post /synthesize "{\"text\":$(json_string "$text"),\"language\":\"English\",\"out\":$(json_string "$target"),\"options\":{\"max_tokens\":\"$frames\"}}")
stop_server
if [[ "$target" != "$out" ]]; then
    mv -f "$target" "$out"
fi
duration=$(grep -o '"durationMs":[0-9]*' <<<"$reply" | cut -d: -f2)
rate=$(grep -o '"sampleRate":[0-9]*' <<<"$reply" | cut -d: -f2)
[[ -n "$duration" && -n "$rate" ]] || fail "unexpected reply from the speech server: $reply"
printf '%s\n  duration %d.%03d s, sample rate %d Hz\n' "$out" $((duration / 1000)) $((duration % 1000)) "$rate"
