#pragma once

#include <soxr.h>

namespace engine::audio {

// The libsoxr functions the resamplers use, resolved at run time; null where absent. Only the
// declarations of <soxr.h> are used: the engine never links libsoxr, so it runs without it.
struct SoxrEntryPoints {
  decltype(&::soxr_oneshot) oneshot = nullptr;
  decltype(&::soxr_io_spec) io_spec = nullptr;
  decltype(&::soxr_quality_spec) quality_spec = nullptr;
  decltype(&::soxr_runtime_spec) runtime_spec = nullptr;
  decltype(&::soxr_create) create = nullptr;
  decltype(&::soxr_process) process = nullptr;
  decltype(&::soxr_delete) destroy = nullptr;

  // A library without soxr_oneshot or soxr_quality_spec counts as no library.
  bool available() const { return oneshot != nullptr && quality_spec != nullptr; }
};

// The process-wide table: the first of the usual library names that opens, looked up once on first
// use and fixed for the life of the process. An empty table when no library was found.
const SoxrEntryPoints& soxr_entry_points();

// Test seam: while an override lives, soxr_entry_points() answers with its table instead of the
// library's, so tests can hide libsoxr (an empty table) or stand in for it. Overrides do not nest
// across threads; create them where no resampling runs concurrently.
class ScopedSoxrEntryPointsOverride {
 public:
  explicit ScopedSoxrEntryPointsOverride(const SoxrEntryPoints& replacement);
  ~ScopedSoxrEntryPointsOverride();
  ScopedSoxrEntryPointsOverride(const ScopedSoxrEntryPointsOverride&) = delete;
  ScopedSoxrEntryPointsOverride& operator=(const ScopedSoxrEntryPointsOverride&) = delete;

 private:
  SoxrEntryPoints replacement_;
  const SoxrEntryPoints* previous_;
};

}  // namespace engine::audio
