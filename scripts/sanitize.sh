#!/usr/bin/env bash
# Sanitizer runs, by hand (CI does not run them; they take far longer than a normal build):
#   asan  the whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan  the threaded areas (CPU graph compute, worker threads, weight store, capture server
#         queues and connections) built with ThreadSanitizer
# Each builds into its own directory beside the usual build (build-asan, build-tsan; with clang
# build-asan-clang, build-tsan-clang, so that neither compiler's tree is configured over by the
# other) and stops at the first failing step. With no argument both run, asan first.
# Environment: CC and CXX pick the compiler (GCC by default; clang works as well),
# QUILLMARSH_DEPS_DIR where the third-party sources are, JOBS the parallel jobs (default: all cores).
# Anything after a "--" goes to ctest (for example -- -R assets_ to narrow a run).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The third-party sources: the project's .deps/ unless set (or already cached in a build dir).
deps=()
[[ -n ${QUILLMARSH_DEPS_DIR:-} ]] && deps=(-DQUILLMARSH_DEPS_DIR="$QUILLMARSH_DEPS_DIR")
jobs=${JOBS:-$(nproc)}
suffix=""
[[ $(basename "${CXX:-c++}") == clang* ]] && suffix="-clang"

runs=()
while [[ $# -gt 0 && $1 != "--" ]]; do
  case $1 in
    asan|tsan) runs+=("$1") ;;
    *) echo "usage: $0 [asan] [tsan] [-- ctest arguments]" >&2; exit 2 ;;
  esac
  shift
done
[[ ${1:-} == "--" ]] && shift
[[ ${#runs[@]} -eq 0 ]] && runs=(asan tsan)

# Tests whose code runs on several threads: the CPU back end's threadpool and its kernels that
# share work between the threads (work items claimed one at a time, attention heads side by side,
# row steps and heads fused into their products, element-wise rows), the engine's worker pool and
# everything that converts or uploads through it, cancel checks asked from graph computes, the C
# interface's cancels and streams, the speech server's engine gate, its engine thread and its
# connections (bound, deadlines, requests queued beyond the workers), the shipped speech server
# under concurrent, slow and pipelining clients, and the capture server's queues, poller, sessions,
# registries and crowded connections.
tsan_tests=(
  tensor_ext_cpu_threadpool_test tensor_ext_cpu_item_claims_test tensor_ext_cpu_product_heads_test
  tensor_ext_cpu_decode_attention_heads_test tensor_ext_cpu_row_steps_into_products_test
  tensor_ext_cpu_fused_row_steps_test tensor_ext_cpu_frame_attention_test tensor_ext_cpu_panel_products_test
  tensor_ext_mul_mat_tiled_test tensor_ext_cpu_frame_heads_test tensor_ext_cpu_grouped_conv_test
  tensor_ext_cpu_conv_tail_test tensor_ext_cpu_relative_attention_test modules_cpu_direct_conv1d_test
  modules_hift_harmonic_source_test
  core_worker_threads_test core_tensor_transfer_test core_execution_context_test
  assets_backend_weight_store_test assets_tensor_conversion_test assets_weight_adapter_source_test
  assets_gguf_tensor_source_test audio_stft_test
  capture_server_dispatch_test capture_server_system_services_test capture_server_server_test
  capture_server_synthesize_test capture_server_input_device_test
  capture_server_captures_test capture_server_video_captures_test
  core_cancellation_test tts_server_engine_gate_test tts_server_connection_roster_test
  tts_server_request_deadline_test tts_server_engine_lock_test tts_server_engine_thread_test
  modules_s3_tokenizer_test modules_campplus_encoder_component_test tensor_ext_cpu_depthwise_conv_rows_test
  chatterbox_s3_tokenizer_threads_test tensor_ext_cpu_unary_threads_test capi_session_cancel_test capi_stream_test
  tts_server_concurrent_clients_test tts_server_slow_clients_test tts_server_pipelining_test
  capture_server_crowded_server_test
)

# build DIR SANITIZERS [TARGET...]: everything when no target is named.
build() {
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMARSH_SANITIZE="$sanitizers" \
    -DQUILLMARSH_BUILD_BENCH=OFF "${deps[@]}" >/dev/null
  if [[ $# -gt 0 ]]; then
    cmake --build "$dir" -j "$jobs" --target "$@"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

for run in "${runs[@]}"; do
  case $run in
    asan)
      build "$here/build-asan$suffix" "address,undefined"
      # Leaks count too: a test that loses memory fails like one that overruns it. A request the
      # allocator cannot meet returns null, as it does without the sanitizer, so the engine's
      # out-of-memory errors are tested rather than cut short. The clang syntax check runs no
      # code and is the normal build's business.
      (cd "$here/build-asan$suffix" &&
        ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:allocator_may_return_null=1 \
        UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --output-on-failure -j "$jobs" -LE '^clang$' "$@")
      ;;
    tsan)
      build "$here/build-tsan$suffix" "thread" "${tsan_tests[@]}"
      pattern="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
      (cd "$here/build-tsan$suffix" &&
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest --output-on-failure -j "$jobs" -R "$pattern" "$@")
      ;;
  esac
done
echo "sanitizers clean: ${runs[*]}"
