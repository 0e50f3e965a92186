/*
 * Wraps a tensor source so that a model's weights read as if an adapter had already been applied.
 * make_weight_adapter_source checks the updates and replacements against the base first, so later
 * merges can rely on their dimensions. Tensor reads and uploads look for a replacement, then for
 * an update, and otherwise go to the base. Updates are merged on demand into a fresh float vector,
 * which leaves the base as it was. The adapter maps stay fixed after construction; the shared
 * mutable state is the upload cache and the timing counters, each behind its own mutex.
 */
#include "engine/assets/weight_adapter_source.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/assets/tensor_conversion.h"
#include "engine/assets/weight_update_merge.h"
#include "engine/debug/trace_log.h"

namespace engine::assets {

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
           1000000.0;
}

[[noreturn]] void fail(std::string message) {
    throw std::runtime_error(std::move(message));
}

// a · b when it fits a signed 64-bit integer.
bool checked_product(std::int64_t a, std::int64_t b, std::int64_t& product) {
    // The builtin returns true on overflow, hence the negation. After false, product holds the
    // wrapped result and must not be used.
    return !__builtin_mul_overflow(a, b, &product);
}

// True when a matrix of rows × cols has exactly count values: 4 × 8 needs 32. The cast assumes a
// product that isn't negative, so callers test both dimensions for at least 1 before calling; the
// || chains in validate_update depend on that order.
bool holds_values(std::size_t count, std::int64_t rows, std::int64_t cols) {
    std::int64_t product = 0;
    return checked_product(rows, cols, product) && static_cast<std::uint64_t>(product) == count;
}

// Rejects an update whose numbers don't agree before any merge relies on them. The matrix
// dimensions are tested first and the shape is compared with the base last, so weight_update_shape
// only sees positive dimensions, and Kronecker sides whose products fit 64 bits.
void validate_update(const TensorSource& base, const std::string& name, const WeightUpdate& update) {
    if (!std::isfinite(update.scale)) {
        fail("adapter scale is not finite: " + name);
    }
    if (const auto* low_rank = std::get_if<LowRankWeightUpdate>(&update.update)) {
        // A holds rank × in values and B holds rank × out: rank 4 with in 8 and out 16 needs 32
        // and 64.
        if (low_rank->rank < 1 || low_rank->in < 1 || low_rank->out < 1 ||
            !holds_values(low_rank->a.size(), low_rank->rank, low_rank->in) ||
            !holds_values(low_rank->b.size(), low_rank->rank, low_rank->out)) {
            fail("adapter A/B dimensions or values mismatch for " + name);
        }
    } else {
        const auto& kronecker = std::get<KroneckerWeightUpdate>(update.update);
        // rows and cols serve only as targets for the overflow test and aren't read afterwards. A
        // Kronecker product multiplies the sides, so a 2 × 4 w1 with an 8 × 16 w2 covers a 16 × 64
        // weight; each factor can pass its own check while the product of the sides overflows.
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        if (kronecker.w1_rows < 1 || kronecker.w1_cols < 1 || kronecker.w2_rows < 1 || kronecker.w2_cols < 1 ||
            !holds_values(kronecker.w1.size(), kronecker.w1_rows, kronecker.w1_cols) ||
            !holds_values(kronecker.w2.size(), kronecker.w2_rows, kronecker.w2_cols) ||
            !checked_product(kronecker.w1_rows, kronecker.w2_rows, rows) ||
            !checked_product(kronecker.w1_cols, kronecker.w2_cols, cols)) {
            fail("adapter LoKr dimensions or values mismatch for " + name);
        }
    }
    require_tensor_shape(base, name, weight_update_shape(update));
}

void validate_replacement(const TensorSource& base, const std::string& name, const WeightReplacement& replacement) {
    require_tensor_shape(base, name, replacement.shape);
    std::uint64_t count = 1;
    for (const std::int64_t dim : replacement.shape) {
        // Testing dim < 1 first keeps a negative dimension from becoming a huge unsigned factor.
        // It also refuses zero, so a tensor with no elements can't be a replacement.
        if (dim < 1 || __builtin_mul_overflow(count, static_cast<std::uint64_t>(dim), &count)) {
            fail("invalid override shape for " + name);
        }
    }
    if (count != replacement.values.size()) {
        fail("override value count mismatch for " + name);
    }
}

RawTensorData raw_from_f32(std::string_view name, const std::vector<std::int64_t>& dims,
                           const std::vector<float>& values) {
    RawTensorData raw{std::string(name), "F32", dims, std::vector<std::uint8_t>(values.size() * sizeof(float))};
    std::memcpy(raw.data.data(), values.data(), raw.data.size());
    return raw;
}

struct MergedValues {
    std::vector<float> values;
    double base_read_ms = 0.0;
    double compute_ms = 0.0;
};

// Reads the base weight as floats under the update's own shape, then merges in place on that
// private copy. The read and the merge are timed apart so the log can tell slow storage from slow
// arithmetic.
MergedValues merged_f32_values(const TensorSource& base, std::string_view name, const WeightUpdate& update) {
    const Clock::time_point read_start = Clock::now();
    MergedValues merged{base.require_f32(name, ExpectedShape(weight_update_shape(update)))};
    merged.base_read_ms = elapsed_ms(read_start);
    const Clock::time_point compute_start = Clock::now();
    merge_weight_update(update, merged.values);
    merged.compute_ms = elapsed_ms(compute_start);
    return merged;
}

// Totals of one source's adapted reads and uploads; counts are of calls, not of tensors.
struct AdapterCounters {
    double merge_read_ms = 0.0;
    double merge_compute_ms = 0.0;
    std::uint64_t merge_values = 0;
    std::uint64_t merge_tensors = 0;
    bool merge_summary_written = false;
    double update_upload_ms = 0.0;
    std::uint64_t update_upload_values = 0;
    std::uint64_t update_upload_tensors = 0;
    bool update_upload_summary_written = false;
    double replacement_export_ms = 0.0;
    std::uint64_t replacement_export_values = 0;
    std::uint64_t replacement_export_tensors = 0;
    double replacement_upload_ms = 0.0;
    std::uint64_t replacement_upload_values = 0;
    std::uint64_t replacement_upload_tensors = 0;
    bool replacement_summary_written = false;
};

// The overrides are const and one instance can serve several threads, which is why the cache, the
// counters and their mutexes are mutable. When a name is in both maps the replacement wins and the
// update is not applied.
class WeightAdapterSource final : public TensorSource {
public:
    WeightAdapterSource(TensorSourcePtr base, WeightAdapter adapter, std::string label, bool cache_uploads)
        : base_(std::move(base)),
          updates_(std::move(adapter.updates)),
          replacements_(std::move(adapter.replacements)),
          label_(std::move(label)),
          cache_uploads_(cache_uploads) {}

    using TensorSource::require_f32;

    const std::filesystem::path& source_path() const override { return base_->source_path(); }
    bool has_tensor(std::string_view name) const override { return base_->has_tensor(name); }
    TensorMetadata require_metadata(std::string_view name) const override { return base_->require_metadata(name); }
    std::vector<TensorMetadata> tensors() const override { return base_->tensors(); }
    void release_storage() const override { base_->release_storage(); }
    std::int64_t require_i64_scalar(std::string_view name) const override { return base_->require_i64_scalar(name); }

    RawTensorData require_tensor_data(std::string_view name) const override {
        if (const WeightReplacement* replacement = find(replacements_, name)) {
            const Clock::time_point start = Clock::now();
            RawTensorData raw = raw_from_f32(name, replacement->shape, replacement->values);
            record_replacement_export(elapsed_ms(start), replacement->values.size());
            return raw;
        }
        if (const WeightUpdate* update = find(updates_, name)) {
            // Each call reads and merges anew. The upload cache isn't consulted, since it holds
            // bytes encoded for a backend type.
            MergedValues merged = merged_f32_values(*base_, name, *update);
            record_decoder_merge(merged.base_read_ms, merged.compute_ms, merged.values.size());
            return raw_from_f32(name, weight_update_shape(*update), merged.values);
        }
        return base_->require_tensor_data(name);
    }

    std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected_shape) const override {
        // The expected shape is checked against the base before the lookup. That suffices for
        // adapted tensors as well, because make_weight_adapter_source required their shapes to
        // match the base's.
        if (expected_shape) {
            require_tensor_shape(*base_, name, *expected_shape);
        }
        if (const WeightReplacement* replacement = find(replacements_, name)) {
            const Clock::time_point start = Clock::now();
            std::vector<float> values = replacement->values;
            record_replacement_export(elapsed_ms(start), values.size());
            return values;
        }
        if (const WeightUpdate* update = find(updates_, name)) {
            MergedValues merged = merged_f32_values(*base_, name, *update);
            record_decoder_merge(merged.base_read_ms, merged.compute_ms, merged.values.size());
            return std::move(merged.values);
        }
        return base_->require_f32(name, expected_shape);
    }

    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const ExpectedShape& expected_shape) const override {
        // Only absence gives nullopt. A tensor that exists still goes through require_f32 and its
        // shape check.
        if (!base_->has_tensor(name)) {
            return std::nullopt;
        }
        return require_f32(name, expected_shape);
    }

    // Takes one of three paths: a replacement is encoded and uploaded directly, an unadapted
    // tensor is left to the base, and an updated tensor comes from the cache or is merged, encoded
    // and uploaded. Replacements are not cached, as they need no merge.
    void set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                            const std::vector<std::int64_t>& dims) const override {
        if (dims.empty() || dims.size() > 4) {
            fail("tensor rank must be between 1 and 4: " + std::string(name));
        }
        const core::TensorShape shape = core::TensorShape::from_dims(dims);
        const ggml_type type = ggml_type_for_tensor_storage(storage);

        if (const WeightReplacement* replacement = find(replacements_, name)) {
            if (replacement->shape != dims) {
                fail("tensor shape mismatch for " + std::string(name));
            }
            const Clock::time_point start = Clock::now();
            set_backend_tensor_from_f32_parallel(tensor, name, replacement->values, shape, type, nullptr);
            record_replacement_upload(elapsed_ms(start), replacement->values.size());
            return;
        }
        const WeightUpdate* update = find(updates_, name);
        if (update == nullptr) {
            base_->set_backend_tensor(tensor, name, storage, dims);
            return;
        }
        if (dims != weight_update_shape(*update)) {
            fail("tensor shape mismatch for " + std::string(name));
        }
        // Held from the lookup to the insert when caching is on, so two threads can't both merge
        // the same missing entry; the price is that uploads of updated tensors run one at a time.
        // Without caching the mutex is not taken and uploads can overlap.
        std::unique_lock<std::mutex> cache_lock(cache_mutex_, std::defer_lock);
        if (cache_uploads_) {
            cache_lock.lock();
            if (upload_from_cache(tensor, name, type)) {
                return;
            }
        }
        MergedValues merged = merged_f32_values(*base_, name, *update);
        record_decoder_merge(merged.base_read_ms, merged.compute_ms, merged.values.size());

        const Clock::time_point start = Clock::now();
        if (cache_uploads_) {
            TensorData entry{shape, type, {}};
            // The call that uploads also fills entry.data with the encoded bytes. The entry is
            // stored only after it returns, so an upload that throws leaves no partial bytes in
            // the cache.
            set_backend_tensor_from_f32_parallel(tensor, name, merged.values, shape, type, &entry.data);
            upload_cache_.insert_or_assign(std::string(name), std::move(entry));
        } else {
            set_backend_tensor_from_f32_parallel(tensor, name, merged.values, shape, type, nullptr);
        }
        record_update_upload(elapsed_ms(start), merged.values.size());
    }

private:
    // The maps have no transparent comparator, so a std::string is built for each lookup. The
    // returned pointer stays valid for the life of the source because neither map changes after
    // construction.
    template <typename T>
    static const T* find(const std::map<std::string, T>& entries, std::string_view name) {
        const auto found = entries.find(std::string(name));
        return found == entries.end() ? nullptr : &found->second;
    }

    // Under the cache lock. True when the cached bytes of this type were written; an entry
    // of another type is dropped so the caller merges again.
    bool upload_from_cache(ggml_tensor* tensor, std::string_view name, ggml_type type) const {
        const auto found = upload_cache_.find(std::string(name));
        if (found == upload_cache_.end()) {
            return false;
        }
        const TensorData& cached = found->second;
        // The cache has one entry per name, whatever the type. Uploading first as F16 and then as
        // F32 drops the F16 bytes, and the caller's merge stores the F32 ones. cached refers into
        // the erased entry, so it must not be used after the erase.
        if (cached.type != type) {
            upload_cache_.erase(found);
            return false;
        }
        // The cached bytes are written without conversion, so the destination must have the same
        // type and byte size; a mismatch is caught before the write.
        if (tensor != nullptr && (tensor->type != type || ggml_nbytes(tensor) != cached.data.size())) {
            fail("backend tensor storage mismatch for " + std::string(name));
        }
        set_tensor_bytes(tensor, cached.data.data(), cached.data.size(), name);
        return true;
    }

    // Adds one merge to the totals, from reads and uploads alike. With 3 updates the third call
    // writes the log lines; later calls still add to the totals but return at the flag.
    void record_decoder_merge(double read_ms, double compute_ms, std::size_t values) const {
        AdapterCounters snapshot;
        {
            const std::lock_guard<std::mutex> lock(counters_mutex_);
            counters_.merge_read_ms += read_ms;
            counters_.merge_compute_ms += compute_ms;
            counters_.merge_values += values;
            counters_.merge_tensors += 1;
            if (counters_.merge_summary_written || counters_.merge_tensors != updates_.size()) {
                return;
            }
            counters_.merge_summary_written = true;
            // The totals are copied under the lock and logged after it is released, so slow
            // logging doesn't hold up other readers and the lines come from one consistent moment.
            snapshot = counters_;
        }
        debug::timing_log_scalar(label_ + ".decoder_base_read_ms", snapshot.merge_read_ms);
        debug::timing_log_scalar(label_ + ".decoder_merge_compute_ms", snapshot.merge_compute_ms);
        debug::timing_log_scalar(label_ + ".decoder_merge_ms", snapshot.merge_read_ms + snapshot.merge_compute_ms);
        debug::timing_log_scalar(label_ + ".decoder_merge_tensors", snapshot.merge_tensors);
        debug::timing_log_scalar(label_ + ".decoder_merge_values", snapshot.merge_values);
    }

    void record_update_upload(double ms, std::size_t values) const {
        AdapterCounters snapshot;
        {
            const std::lock_guard<std::mutex> lock(counters_mutex_);
            counters_.update_upload_ms += ms;
            counters_.update_upload_values += values;
            counters_.update_upload_tensors += 1;
            if (counters_.update_upload_summary_written || counters_.update_upload_tensors != updates_.size()) {
                return;
            }
            counters_.update_upload_summary_written = true;
            snapshot = counters_;
        }
        debug::timing_log_scalar(label_ + ".decoder_upload_ms", snapshot.update_upload_ms);
        debug::timing_log_scalar(label_ + ".decoder_upload_tensors", snapshot.update_upload_tensors);
        debug::timing_log_scalar(label_ + ".decoder_upload_values", snapshot.update_upload_values);
    }

    void record_replacement_export(double ms, std::size_t values) const {
        record_replacement(ms, values, false);
    }

    void record_replacement_upload(double ms, std::size_t values) const {
        record_replacement(ms, values, true);
    }

    // Exports and uploads have separate totals but share one summary: with 3 replacements, two
    // reads and one upload are enough to write it, and all six lines come out together, zeros
    // included.
    void record_replacement(double ms, std::size_t values, bool upload) const {
        AdapterCounters snapshot;
        {
            const std::lock_guard<std::mutex> lock(counters_mutex_);
            if (upload) {
                counters_.replacement_upload_ms += ms;
                counters_.replacement_upload_values += values;
                counters_.replacement_upload_tensors += 1;
            } else {
                counters_.replacement_export_ms += ms;
                counters_.replacement_export_values += values;
                counters_.replacement_export_tensors += 1;
            }
            if (!claim_override_summary()) {
                return;
            }
            snapshot = counters_;
        }
        debug::timing_log_scalar(label_ + ".override_export_ms", snapshot.replacement_export_ms);
        debug::timing_log_scalar(label_ + ".override_export_tensors", snapshot.replacement_export_tensors);
        debug::timing_log_scalar(label_ + ".override_export_values", snapshot.replacement_export_values);
        debug::timing_log_scalar(label_ + ".override_upload_ms", snapshot.replacement_upload_ms);
        debug::timing_log_scalar(label_ + ".override_upload_tensors", snapshot.replacement_upload_tensors);
        debug::timing_log_scalar(label_ + ".override_upload_values", snapshot.replacement_upload_values);
    }

    // Under the counters lock: true once, when exports and uploads together reach the
    // number of replacements.
    bool claim_override_summary() const {
        if (counters_.replacement_summary_written ||
            counters_.replacement_export_tensors + counters_.replacement_upload_tensors != replacements_.size()) {
            return false;
        }
        counters_.replacement_summary_written = true;
        return true;
    }

    TensorSourcePtr base_;
    std::map<std::string, WeightUpdate> updates_;
    std::map<std::string, WeightReplacement> replacements_;
    std::string label_;
    bool cache_uploads_ = false;
    mutable std::mutex cache_mutex_;
    // Encoded bytes by tensor name, guarded by cache_mutex_ and filled only when cache_uploads_ is
    // set. Entries live as long as the source unless a change of type drops them.
    mutable std::unordered_map<std::string, TensorData> upload_cache_;
    // Readers on several threads share the totals and the once-only summary flags.
    mutable std::mutex counters_mutex_;
    mutable AdapterCounters counters_;
};

}  // namespace

TensorSourcePtr make_weight_adapter_source(TensorSourcePtr base, WeightAdapter adapter, std::string label,
                                           bool cache_uploads) {
    if (!base) {
        fail("weight adapter requires a base tensor source");
    }
    if (adapter.updates.empty() && adapter.replacements.empty()) {
        return base;
    }
    // Validation runs before the moves below, so a bad entry throws here instead of at some later
    // read, and no half-checked source is created.
    for (const auto& [name, update] : adapter.updates) {
        validate_update(*base, name, update);
    }
    for (const auto& [name, replacement] : adapter.replacements) {
        validate_replacement(*base, name, replacement);
    }
    return std::make_shared<const WeightAdapterSource>(std::move(base), std::move(adapter), std::move(label),
                                                       cache_uploads);
}

}  // namespace engine::assets
