#include "engine/audio/soxr_library.h"

#include <dlfcn.h>

#include <array>
#include <atomic>

namespace engine::audio {
namespace {

// Holds the library open until process exit. It is opened so that closing it never unmaps it:
// libsoxr brings in its OpenMP runtime, which keeps allocations (and possibly idle pool threads)
// that must not outlive their code, so unloading it at exit would orphan the one and endanger the
// other.
class SoxrApi {
 public:
  SoxrApi() {
    static constexpr std::array<const char*, 7> k_library_names = {
        "libsoxr.so.0",  "libsoxr.so",  "libsoxr.dylib", "soxr.dll", "libsoxr.dll", "/opt/homebrew/lib/libsoxr.dylib",
        "/usr/local/lib/libsoxr.dylib"};
    for (const char* name : k_library_names) {
      handle_ = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
      if (handle_ != nullptr) break;
    }
    if (handle_ == nullptr) return;
    resolve(entry_points_.oneshot, "soxr_oneshot");
    resolve(entry_points_.io_spec, "soxr_io_spec");
    resolve(entry_points_.quality_spec, "soxr_quality_spec");
    resolve(entry_points_.runtime_spec, "soxr_runtime_spec");
    resolve(entry_points_.create, "soxr_create");
    resolve(entry_points_.process, "soxr_process");
    resolve(entry_points_.destroy, "soxr_delete");
    if (!entry_points_.available()) {
      ::dlclose(handle_);
      handle_ = nullptr;
      entry_points_ = {};
    }
  }
  ~SoxrApi() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  SoxrApi(const SoxrApi&) = delete;
  SoxrApi& operator=(const SoxrApi&) = delete;

  const SoxrEntryPoints& entry_points() const { return entry_points_; }

 private:
  template <typename Fn>
  void resolve(Fn& slot, const char* symbol) {
    slot = reinterpret_cast<Fn>(::dlsym(handle_, symbol));
  }

  void* handle_ = nullptr;
  SoxrEntryPoints entry_points_;
};

constinit std::atomic<const SoxrEntryPoints*> override_table{nullptr};

}  // namespace

const SoxrEntryPoints& soxr_entry_points() {
  if (const SoxrEntryPoints* replacement = override_table.load(std::memory_order_acquire)) return *replacement;
  static const SoxrApi api;
  return api.entry_points();
}

ScopedSoxrEntryPointsOverride::ScopedSoxrEntryPointsOverride(const SoxrEntryPoints& replacement)
    : replacement_(replacement), previous_(override_table.exchange(&replacement_, std::memory_order_acq_rel)) {}

ScopedSoxrEntryPointsOverride::~ScopedSoxrEntryPointsOverride() {
  override_table.store(previous_, std::memory_order_release);
}

}  // namespace engine::audio
