#include "resample.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "logging.h"

namespace resample {

namespace {

// The filter-bank cache: one table per (source rate, target rate), never
// evicted.
struct Tables {
    std::mutex mutex;
    std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const Table>> by_rates;
};

Tables& tables() {
    static Tables* t = new Tables;  // lives until the process ends
    return *t;
}

// Outputs computed side by side. Each keeps its own sum in ascending tap
// order, so the values are those of one output at a time; the independent
// sums only let the processor overlap them.
constexpr size_t kLanes = 4;

}  // namespace

size_t half_length(uint32_t rate) {
    const double step = static_cast<double>(rate) / kTargetRate;
    return std::max<size_t>(static_cast<size_t>(std::ceil(step * 64.0 / 3.0)), 64);
}

Table build_table(uint32_t from, uint32_t to) {
    const double step = static_cast<double>(from) / to;
    const size_t half = std::max<size_t>(static_cast<size_t>(std::ceil(step * 64.0 / 3.0)), 64);
    const size_t taps = 2 * half;
    const double fc = 2.0 * 0.475 / std::max(step, 1.0);
    const double h = static_cast<double>(half);
    constexpr double pi = std::numbers::pi;

    Table table(kPhases * taps);
    for (size_t p = 0; p < kPhases; ++p) {
        float* phase = table.data() + p * taps;
        double sum = 0.0;
        for (size_t k = 0; k < taps; ++k) {
            const double t = static_cast<double>(k) - (h - 1.0) - static_cast<double>(p) / kPhases;
            const double x = fc * t;
            const double s = std::abs(x) < 1e-9 ? 1.0 : std::sin(pi * x) / (pi * x);
            const double w = std::abs(t) < h ? 0.42 + 0.5 * std::cos(pi * t / h) + 0.08 * std::cos(2.0 * pi * t / h) : 0.0;
            const float tap = static_cast<float>(fc * s * w);
            phase[k] = tap;
            sum += static_cast<double>(tap);
        }
        if (std::abs(sum) > 1e-12)
            for (size_t k = 0; k < taps; ++k) phase[k] = static_cast<float>(static_cast<double>(phase[k]) / sum);
    }
    return table;
}

std::shared_ptr<const Table> shared_table(uint32_t from, uint32_t to) {
    auto& cache = tables();
    const auto key = std::make_pair(from, to);
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.by_rates.find(key);
        if (it != cache.by_rates.end()) return it->second;
    }
    auto built = std::make_shared<const Table>(build_table(from, to));
    std::lock_guard lock(cache.mutex);
    // Another thread may have built the same table meanwhile; the two are equal.
    cache.by_rates[key] = built;
    return built;
}

Resampler::Resampler(uint32_t rate) {
    if (rate == 0) logging::panic(fmt::format("cannot resample {} Hz to {} Hz", rate, kTargetRate));
    if (rate > kCaptureBound)
        logging::panic(fmt::format("cannot resample {} Hz to {} Hz: above the {} Hz capture bound", rate, kTargetRate,
                                   kCaptureBound));
    step_ = static_cast<double>(rate) / kTargetRate;
    half_ = half_length(rate);
    taps_ = 2 * half_;
    passthrough_ = rate == kTargetRate;
    if (!passthrough_) table_ = shared_table(rate, kTargetRate);
    if (!passthrough_ && rate % kTargetRate == 0) integer_step_ = rate / kTargetRate;
    history_.assign(half_, 0.0f);
    position_ = static_cast<double>(half_);
}

void Resampler::reserve_for_block(size_t max_block) {
    if (passthrough_) {
        output_.reserve(max_block);
        return;
    }
    history_.reserve(max_block + 2 * half_ + 2);
    if (integer_step_) quads_.reserve(history_.capacity());
    output_.reserve(static_cast<size_t>(std::ceil(static_cast<double>(max_block) / step_)) + 2);
}

std::span<const float> Resampler::process(std::span<const float> input) {
    if (passthrough_) {
        output_.assign(input.begin(), input.end());
        return output_;
    }
    history_.insert(history_.end(), input.begin(), input.end());
    output_.clear();

    if (integer_step_) process_integer_step();

    const size_t T = taps_;
    const size_t H = half_;
    const double limit = static_cast<double>(history_.size());
    const float* hist = history_.data();
    const float* bank = table_->data();

    const float* h[kLanes];
    const float* t[kLanes];
    while (true) {
        size_t n = 0;
        while (n < kLanes && position_ + static_cast<double>(H) + 1.0 < limit) {
            const double fl = std::floor(position_);
            const size_t i = static_cast<size_t>(fl);
            const size_t p = std::min<size_t>(static_cast<size_t>((position_ - fl) * kPhases), kPhases - 1);
            h[n] = hist + i + 1 - H;
            t[n] = bank + p * T;
            ++n;
            position_ += step_;
        }
        if (n == kLanes) {
            float y0 = 0.0f, y1 = 0.0f, y2 = 0.0f, y3 = 0.0f;
            for (size_t k = 0; k < T; ++k) {
                y0 += h[0][k] * t[0][k];
                y1 += h[1][k] * t[1][k];
                y2 += h[2][k] * t[2][k];
                y3 += h[3][k] * t[3][k];
            }
            output_.push_back(y0);
            output_.push_back(y1);
            output_.push_back(y2);
            output_.push_back(y3);
            continue;
        }
        for (size_t j = 0; j < n; ++j) {
            float y = 0.0f;
            for (size_t k = 0; k < T; ++k) y += h[j][k] * t[j][k];
            output_.push_back(y);
        }
        break;
    }

    const double fl = std::floor(position_);
    if (fl > static_cast<double>(H)) {
        // (keeps H samples of left context before the next output position)
        const size_t d = static_cast<size_t>(fl) - H;
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(d));
        position_ -= static_cast<double>(d);
    }
    return output_;
}

// With a whole-number step every output uses phase 0 and consecutive outputs
// start exactly `step` samples apart, so eight outputs are computed together
// from a table of four-sample groups: lane j of a group holds the input of
// output j at that tap. Each lane still sums its own taps in ascending order
// in 32-bit floats, so the values are exactly those of one output at a time.
void Resampler::process_integer_step() {
    const size_t s = integer_step_;
    const size_t T = taps_;
    const size_t H = half_;
    const size_t len = history_.size();
    const double limit = static_cast<double>(len);
    auto ready = [&](size_t ahead) {
        return position_ + static_cast<double>(ahead * s) + static_cast<double>(H) + 1.0 < limit;
    };
    if (!ready(7)) return;

    const float* hist = history_.data();
    const size_t groups = len - 3 * s;
    quads_.resize(groups);
    for (size_t m = 0; m < groups; ++m) quads_[m] = Quad{hist[m], hist[m + s], hist[m + 2 * s], hist[m + 3 * s]};

    const float* taps = table_->data();  // phase 0
    const Quad* q = quads_.data();
    // Sixteen outputs at a time keep four independent sums in flight.
    while (ready(15)) {
        const Quad* a = q + (static_cast<size_t>(position_) + 1 - H);
        Quad y0 = {}, y1 = {}, y2 = {}, y3 = {};
        for (size_t k = 0; k < T; ++k) {
            const float t = taps[k];
            y0 += a[k] * t;
            y1 += a[k + 4 * s] * t;
            y2 += a[k + 8 * s] * t;
            y3 += a[k + 12 * s] * t;
        }
        for (const Quad& y : {y0, y1, y2, y3})
            for (int j = 0; j < 4; ++j) output_.push_back(y[j]);
        position_ += static_cast<double>(16 * s);
    }
    while (ready(7)) {
        const Quad* a = q + (static_cast<size_t>(position_) + 1 - H);
        Quad y0 = {}, y1 = {};
        for (size_t k = 0; k < T; ++k) {
            y0 += a[k] * taps[k];
            y1 += a[k + 4 * s] * taps[k];
        }
        for (const Quad& y : {y0, y1})
            for (int j = 0; j < 4; ++j) output_.push_back(y[j]);
        position_ += static_cast<double>(8 * s);
    }
}

}  // namespace resample
