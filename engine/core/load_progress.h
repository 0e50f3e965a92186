#pragma once

#include <cstdint>
#include <string>

// Process-wide accounting of weight uploads during a model load, reported as TRACE
// scalars "<label>.weights.upload_progress". It acts only while reporting is switched on
// and trace logging is on.

namespace engine::core {

void set_load_progress_enabled(bool enabled);
bool load_progress_enabled();

// Opens (or restarts) an accounting period for a load expected to upload total_bytes.
void begin_model_load(std::uint64_t total_bytes);
// Announces bytes about to be uploaded; raises the total when the load announced too few.
void register_weight_bytes(std::uint64_t bytes);
void add_uploaded_weight_bytes(std::uint64_t bytes);
// Reports the fraction (at most 0.99) under the label when it moved by at least 0.002,
// went back, or is the period's first report.
void emit_weight_upload_progress(const std::string& label);
// Closes the period, reporting 1 under the last label.
void end_model_load();

}  // namespace engine::core
