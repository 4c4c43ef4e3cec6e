// The model layer over ONNX Runtime: opens the four graphs, creates every tensor that crosses to a graph and
// validates every result, so the layers above work on plain vectors.

#include "model/onnx.hpp"

#include "ort.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace sorvel {

namespace {

using Error = TranscribeError;
template <class T>
using Result = std::expected<T, Error>;

constexpr std::size_t kStaticEncoderFrames = 376;

std::string quoted(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '`';
    out += name;
    out += '`';
    return out;
}

std::string count_message(std::string_view name, std::size_t got, std::size_t expected) {
    return quoted(name) + " has " + std::to_string(got) + " values, expected " + std::to_string(expected);
}

std::string dims_text(std::span<const std::int64_t> dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += std::to_string(dims[i]);
    }
    return out + "]";
}

Result<std::int32_t> fit_i32(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(Error::shape("number too large to fit in target type"));
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::unexpected(Error::shape("number too small to fit in target type"));
    }
    return static_cast<std::int32_t>(value);
}

/// The outputs of one run, looked up by exact name.
class Outputs {
public:
    Outputs(const std::vector<std::string>& names, std::vector<ort::Value> values)
        : names_(names), values_(std::move(values)) {}

    Result<const OrtValue*> find(std::string_view name) const {
        for (std::size_t i = 0; i < names_.size() && i < values_.size(); ++i) {
            if (names_[i] == name && values_[i] != nullptr) {
                return values_[i].get();
            }
        }
        return std::unexpected(Error::shape("missing output " + quoted(name)));
    }

    Result<ort::TensorView> floats(std::string_view name) const {
        auto value = find(name);
        if (!value) {
            return std::unexpected(value.error());
        }
        auto view = ort::tensor_view(*value);
        if (!view) {
            return std::unexpected(Error::inference(std::string(name) + ": " + view.error()));
        }
        if (view->element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return std::unexpected(Error::inference(std::string(name) + ": tensor element type is " +
                                                    std::string(ort::element_name(view->element)) +
                                                    ", expected float32"));
        }
        return std::move(*view);
    }

    Result<std::vector<float>> float_vector(std::string_view name) const {
        auto view = floats(name);
        if (!view) {
            return std::unexpected(view.error());
        }
        auto data = view->as<float>();
        return std::vector<float>(data.begin(), data.end());
    }

    Result<float> float_scalar(std::string_view name) const {
        auto view = floats(name);
        if (!view) {
            return std::unexpected(view.error());
        }
        if (view->count == 0) {
            return std::unexpected(Error::shape("output " + quoted(name) + " is empty"));
        }
        return view->as<float>()[0];
    }

    /// int32 widened to 64 bits, or int64 as is.
    Result<std::vector<std::int64_t>> int_vector(std::string_view name) const {
        auto value = find(name);
        if (!value) {
            return std::unexpected(value.error());
        }
        auto view = ort::tensor_view(*value);
        if (view && view->element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32) {
            auto data = view->as<std::int32_t>();
            return std::vector<std::int64_t>(data.begin(), data.end());
        }
        std::string int64_error;
        if (!view) {
            int64_error = view.error();
        } else if (view->element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
            auto data = view->as<std::int64_t>();
            return std::vector<std::int64_t>(data.begin(), data.end());
        } else {
            int64_error = "tensor element type is " + std::string(ort::element_name(view->element)) +
                          ", expected int64";
        }
        return std::unexpected(Error::inference(std::string(name) +
                                                ": neither int32 nor int64 extraction succeeded (int64: " +
                                                int64_error + ")"));
    }

    Result<std::int64_t> int_scalar(std::string_view name) const {
        auto values = int_vector(name);
        if (!values) {
            return std::unexpected(values.error());
        }
        if (values->empty()) {
            return std::unexpected(Error::shape("output " + quoted(name) + " is empty"));
        }
        return values->front();
    }

private:
    const std::vector<std::string>& names_;
    std::vector<ort::Value> values_;
};

/// Brings the encoder output to frame-major order in one pass over ONNX Runtime's buffer.
Result<std::vector<float>> normalise_encoder_output(std::span<const std::int64_t> dims, std::span<const float> values) {
    const auto width = static_cast<std::int64_t>(kEncoderWidth);
    const auto max_frames = static_cast<std::int64_t>(kMaxEncoderFrames);
    auto frames_ok = [&](std::int64_t t) { return t >= 1 && t <= max_frames; };
    auto check_count = [&](std::size_t t) -> Result<void> {
        if (values.size() != t * kEncoderWidth) {
            return std::unexpected(Error::shape("encoder has " + std::to_string(values.size()) +
                                                " values, expected " + std::to_string(t * kEncoderWidth)));
        }
        return {};
    };
    if (dims.size() == 3 && dims[0] == 1 && dims[1] == width && frames_ok(dims[2])) {
        const auto t_count = static_cast<std::size_t>(dims[2]);
        if (auto ok = check_count(t_count); !ok) {
            return std::unexpected(ok.error());
        }
        std::vector<float> out(values.size());
        for (std::size_t c = 0; c < kEncoderWidth; ++c) {
            const float* row = values.data() + c * t_count;
            for (std::size_t t = 0; t < t_count; ++t) {
                out[t * kEncoderWidth + c] = row[t];
            }
        }
        return out;
    }
    if (dims.size() == 3 && dims[0] == 1 && dims[2] == width && frames_ok(dims[1])) {
        if (auto ok = check_count(static_cast<std::size_t>(dims[1])); !ok) {
            return std::unexpected(ok.error());
        }
        return std::vector<float>(values.begin(), values.end());
    }
    return std::unexpected(Error::shape("encoder shape " + dims_text(dims) + ", expected [1," +
                                        std::to_string(kEncoderWidth) + ",T] or [1,T," +
                                        std::to_string(kEncoderWidth) + "] with 1 <= T <= " +
                                        std::to_string(kMaxEncoderFrames)));
}

Result<ort::Value> make_input(std::string_view name, auto data, std::span<const std::int64_t> dims) {
    auto value = ort::tensor_over(data, dims);
    if (!value) {
        return std::unexpected(Error::inference(std::string(name) + ": " + value.error()));
    }
    return std::move(*value);
}

/// One graph's run calls: how many and how long in all.
struct GraphCounter {
    std::atomic<std::uint64_t> ns{0};
    std::atomic<std::uint64_t> runs{0};
};
struct RunCounters {
    GraphCounter preprocessor;
    GraphCounter encoder;
    GraphCounter decoder;
    GraphCounter joint;
    std::atomic<std::uint64_t> runs{0};
};
RunCounters g_run_counters;

GraphCounter& counter_for(std::string_view context) {
    if (context == "encoder") {
        return g_run_counters.encoder;
    }
    if (context == "decoder") {
        return g_run_counters.decoder;
    }
    if (context == "joint") {
        return g_run_counters.joint;
    }
    return g_run_counters.preprocessor;
}

Result<Outputs> run_locked(const GraphSession& graph, std::string_view context,
                           std::span<const char* const> input_names, std::span<const OrtValue* const> inputs) {
    const auto start = std::chrono::steady_clock::now();
    auto values = ort::run(graph.session.get(), input_names, inputs, graph.output_name_ptrs);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    GraphCounter& counter = counter_for(context);
    counter.ns.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
    counter.runs.fetch_add(1, std::memory_order_relaxed);
    g_run_counters.runs.fetch_add(1, std::memory_order_relaxed);
    if (!values) {
        return std::unexpected(Error::inference(std::string(context) + ": " + values.error()));
    }
    return Outputs(graph.output_names, std::move(*values));
}

class OnnxEncoder final : public Encoder {
public:
    OnnxEncoder(std::optional<std::size_t> fixed, std::unique_ptr<GraphSession> pre, std::unique_ptr<GraphSession> enc)
        : fixed_(fixed), preprocessor_(std::move(pre)), encoder_(std::move(enc)) {}

    std::optional<std::size_t> fixed_window_samples() const override { return fixed_; }

    Result<EncoderOutput> run_preprocess_encode(std::span<const float> samples,
                                                std::size_t audio_length) const override {
        const std::size_t n = samples.size();
        if (fixed_) {
            if (n != *fixed_) {
                return std::unexpected(Error::shape(count_message("audio_signal", n, *fixed_)));
            }
        } else if (n < 1 || n > kWindowLimitSamples) {
            return std::unexpected(Error::shape("audio_signal has " + std::to_string(n) + " values, expected 1..=" +
                                                std::to_string(kWindowLimitSamples)));
        }
        if (audio_length > n) {
            return std::unexpected(Error::shape("audio_length " + std::to_string(audio_length) + " exceeds the " +
                                                std::to_string(n) + "-sample window"));
        }
        const std::size_t m = n / kHopSamples + 1;

        auto length32 = fit_i32(static_cast<std::int64_t>(audio_length));
        if (!length32) {
            return std::unexpected(length32.error());
        }
        const std::array<std::int64_t, 2> audio_dims{1, static_cast<std::int64_t>(n)};
        const std::array<std::int64_t, 1> one{1};
        const std::array<std::int32_t, 1> length_value{*length32};
        auto audio = make_input("audio_signal", samples, audio_dims);
        if (!audio) {
            return std::unexpected(audio.error());
        }
        auto length = make_input("audio_length", std::span<const std::int32_t>(length_value), one);
        if (!length) {
            return std::unexpected(length.error());
        }

        std::vector<float> mel;
        std::vector<std::int64_t> mel_dims;
        std::vector<std::int64_t> mel_length;
        {
            const auto held = hold_session(*preprocessor_);
            static constexpr std::array<const char*, 2> names{"audio_signal", "audio_length"};
            const std::array<const OrtValue*, 2> inputs{audio->get(), length->get()};
            auto outputs = run_locked(*preprocessor_, "preprocessor", names, inputs);
            if (!outputs) {
                return std::unexpected(outputs.error());
            }
            auto view = outputs->floats("mel");
            if (!view) {
                return std::unexpected(view.error());
            }
            auto data = view->as<float>();
            mel.assign(data.begin(), data.end());
            mel_dims = view->dims;
            auto lengths = outputs->int_vector("mel_length");
            if (!lengths) {
                return std::unexpected(lengths.error());
            }
            mel_length = std::move(*lengths);
        }

        const std::array<std::int64_t, 3> expected_mel{1, static_cast<std::int64_t>(kMelBins),
                                                       static_cast<std::int64_t>(m)};
        if (!std::ranges::equal(mel_dims, expected_mel)) {
            return std::unexpected(Error::shape("mel shape " + dims_text(mel_dims) + ", expected [1," +
                                                std::to_string(kMelBins) + "," + std::to_string(m) + "]"));
        }
        if (mel_length.empty()) {
            return std::unexpected(Error::shape("output `mel_length` is empty"));
        }
        auto mel_length32 = fit_i32(mel_length.front());
        if (!mel_length32) {
            return std::unexpected(mel_length32.error());
        }
        const std::array<std::int32_t, 1> mel_length_value{*mel_length32};
        auto mel_value = make_input("mel", std::span<const float>(mel), expected_mel);
        if (!mel_value) {
            return std::unexpected(mel_value.error());
        }
        auto mel_length_input = make_input("mel_length", std::span<const std::int32_t>(mel_length_value), one);
        if (!mel_length_input) {
            return std::unexpected(mel_length_input.error());
        }

        EncoderOutput result;
        std::vector<std::int64_t> encoder_length;
        {
            const auto held = hold_session(*encoder_);
            static constexpr std::array<const char*, 2> names{"mel", "mel_length"};
            const std::array<const OrtValue*, 2> inputs{mel_value->get(), mel_length_input->get()};
            auto outputs = run_locked(*encoder_, "encoder", names, inputs);
            if (!outputs) {
                return std::unexpected(outputs.error());
            }
            auto view = outputs->floats("encoder");
            if (!view) {
                return std::unexpected(view.error());
            }
            auto frames = normalise_encoder_output(view->dims, view->as<float>());
            if (!frames) {
                return std::unexpected(frames.error());
            }
            result.frames = std::move(*frames);
            auto lengths = outputs->int_vector("encoder_length");
            if (!lengths) {
                return std::unexpected(lengths.error());
            }
            encoder_length = std::move(*lengths);
        }

        if (fixed_ && result.frame_count() != kStaticEncoderFrames) {
            return std::unexpected(Error::shape("static encoder emitted " + std::to_string(result.frame_count()) +
                                                " frames, expected " + std::to_string(kStaticEncoderFrames)));
        }
        if (encoder_length.empty()) {
            return std::unexpected(Error::shape("output `encoder_length` is empty"));
        }
        result.valid_frames = encoder_length.front() > 0 ? static_cast<std::size_t>(encoder_length.front()) : 0;
        return result;
    }

private:
    std::optional<std::size_t> fixed_;
    std::unique_ptr<GraphSession> preprocessor_;
    std::unique_ptr<GraphSession> encoder_;
};

class OnnxDecoder final : public Decoder {
public:
    explicit OnnxDecoder(std::unique_ptr<GraphSession> session) : session_(std::move(session)) {}

    Result<std::vector<float>> run_decoder_step(std::uint32_t token, DecoderState& state) const override {
        if (state.h.size() != kStateSize) {
            return std::unexpected(Error::shape(count_message("h_in", state.h.size(), kStateSize)));
        }
        if (state.c.size() != kStateSize) {
            return std::unexpected(Error::shape(count_message("c_in", state.c.size(), kStateSize)));
        }
        auto token32 = fit_i32(static_cast<std::int64_t>(token));
        if (!token32) {
            return std::unexpected(token32.error());
        }
        const std::array<std::int32_t, 1> targets_value{*token32};
        const std::array<std::int32_t, 1> target_length_value{1};
        static constexpr std::array<std::int64_t, 2> targets_dims{1, 1};
        static constexpr std::array<std::int64_t, 1> length_dims{1};
        static constexpr std::array<std::int64_t, 3> state_dims{2, 1, static_cast<std::int64_t>(kDecoderWidth)};
        auto targets = make_input("targets", std::span<const std::int32_t>(targets_value), targets_dims);
        if (!targets) {
            return std::unexpected(targets.error());
        }
        auto target_length = make_input("target_length", std::span<const std::int32_t>(target_length_value),
                                        length_dims);
        if (!target_length) {
            return std::unexpected(target_length.error());
        }
        auto h_in = make_input("h_in", std::span<const float>(state.h), state_dims);
        if (!h_in) {
            return std::unexpected(h_in.error());
        }
        auto c_in = make_input("c_in", std::span<const float>(state.c), state_dims);
        if (!c_in) {
            return std::unexpected(c_in.error());
        }

        std::vector<float> decoder;
        std::vector<float> h_out;
        std::vector<float> c_out;
        {
            const auto held = hold_session(*session_);
            static constexpr std::array<const char*, 4> names{"targets", "target_length", "h_in", "c_in"};
            const std::array<const OrtValue*, 4> inputs{targets->get(), target_length->get(), h_in->get(),
                                                        c_in->get()};
            auto outputs = run_locked(*session_, "decoder", names, inputs);
            if (!outputs) {
                return std::unexpected(outputs.error());
            }
            for (auto [name, target] : {std::pair{"decoder", &decoder}, std::pair{"h_out", &h_out},
                                        std::pair{"c_out", &c_out}}) {
                auto values = outputs->float_vector(name);
                if (!values) {
                    return std::unexpected(values.error());
                }
                *target = std::move(*values);
            }
        }
        if (decoder.size() != kDecoderWidth) {
            return std::unexpected(Error::shape(count_message("decoder", decoder.size(), kDecoderWidth)));
        }
        if (h_out.size() != kStateSize) {
            return std::unexpected(Error::shape(count_message("h_out", h_out.size(), kStateSize)));
        }
        if (c_out.size() != kStateSize) {
            return std::unexpected(Error::shape(count_message("c_out", c_out.size(), kStateSize)));
        }
        state.h = std::move(h_out);
        state.c = std::move(c_out);
        return decoder;
    }

private:
    std::unique_ptr<GraphSession> session_;
};

class OnnxJoint final : public Joint {
public:
    explicit OnnxJoint(std::unique_ptr<GraphSession> session) : session_(std::move(session)) {}

    Result<JointOutput> run_joint_step(std::span<const float> encoder_frame,
                                       std::span<const float> decoder_output) const override {
        if (encoder_frame.size() != kEncoderWidth) {
            return std::unexpected(Error::shape(count_message("encoder_step", encoder_frame.size(), kEncoderWidth)));
        }
        if (decoder_output.size() != kDecoderWidth) {
            return std::unexpected(Error::shape(count_message("decoder_step", decoder_output.size(), kDecoderWidth)));
        }
        static constexpr std::array<std::int64_t, 3> enc_dims{1, static_cast<std::int64_t>(kEncoderWidth), 1};
        static constexpr std::array<std::int64_t, 3> dec_dims{1, static_cast<std::int64_t>(kDecoderWidth), 1};
        auto enc = make_input("encoder_step", encoder_frame, enc_dims);
        if (!enc) {
            return std::unexpected(enc.error());
        }
        auto dec = make_input("decoder_step", decoder_output, dec_dims);
        if (!dec) {
            return std::unexpected(dec.error());
        }

        std::int64_t token_id = 0;
        float token_prob = 0.0F;
        std::int64_t duration = 0;
        std::vector<std::int64_t> ids;
        std::vector<float> logits;
        {
            const auto held = hold_session(*session_);
            static constexpr std::array<const char*, 2> names{"encoder_step", "decoder_step"};
            const std::array<const OrtValue*, 2> inputs{enc->get(), dec->get()};
            auto outputs = run_locked(*session_, "joint", names, inputs);
            if (!outputs) {
                return std::unexpected(outputs.error());
            }
            auto id = outputs->int_scalar("token_id");
            if (!id) {
                return std::unexpected(id.error());
            }
            auto prob = outputs->float_scalar("token_prob");
            if (!prob) {
                return std::unexpected(prob.error());
            }
            auto dur = outputs->int_scalar("duration");
            if (!dur) {
                return std::unexpected(dur.error());
            }
            auto top_ids = outputs->int_vector("top_k_ids");
            if (!top_ids) {
                return std::unexpected(top_ids.error());
            }
            auto top_logits = outputs->float_vector("top_k_logits");
            if (!top_logits) {
                return std::unexpected(top_logits.error());
            }
            token_id = *id;
            token_prob = *prob;
            duration = *dur;
            ids = std::move(*top_ids);
            logits = std::move(*top_logits);
        }

        if (ids.size() != kTopK) {
            return std::unexpected(Error::shape(count_message("top_k_ids", ids.size(), kTopK)));
        }
        if (logits.size() != kTopK) {
            return std::unexpected(Error::shape(count_message("top_k_logits", logits.size(), kTopK)));
        }
        constexpr std::int64_t kMaxId = std::numeric_limits<std::uint32_t>::max();
        auto out_of_range = [](std::string_view name, std::int64_t v) {
            return Error::shape(quoted(name) + " value " + std::to_string(v) + " out of range");
        };
        if (token_id < 0 || token_id > kMaxId) {
            return std::unexpected(out_of_range("token_id", token_id));
        }
        if (duration < 0) {
            return std::unexpected(out_of_range("duration", duration));
        }
        JointOutput out;
        for (std::size_t i = 0; i < kTopK; ++i) {
            if (ids[i] < 0 || ids[i] > kMaxId) {
                return std::unexpected(out_of_range("top_k_ids", ids[i]));
            }
            out.top_k_ids[i] = static_cast<std::uint32_t>(ids[i]);
            out.top_k_logits[i] = logits[i];
        }
        out.token_id = static_cast<std::uint32_t>(token_id);
        out.token_prob = token_prob;
        out.duration = static_cast<std::size_t>(duration);
        return out;
    }

private:
    std::unique_ptr<GraphSession> session_;
};

}  // namespace

Result<std::unique_ptr<GraphSession>> open_session(const std::filesystem::path& folder, std::string_view file,
                                                   std::size_t threads) {
    const std::filesystem::path path = folder / file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::unexpected(Error::model_load("missing " + path.string()));
    }
    ort::SessionSettings settings;
    settings.intra_op_threads = static_cast<int>(std::clamp<std::size_t>(threads, 1, INT_MAX));
    settings.optimization = kGraphOptimizationLevel;
    auto session = ort::create_session(path, settings);
    if (!session) {
        return std::unexpected(Error::model_load(path.string() + ": " + session.error()));
    }
    auto outputs = ort::output_infos(session->get());
    auto inputs = ort::input_infos(session->get());
    if (!outputs || !inputs) {
        return std::unexpected(Error::model_load(path.string() + ": " + (!outputs ? outputs.error() : inputs.error())));
    }
    auto graph = std::make_unique<GraphSession>();
    graph->session = std::move(*session);
    graph->inputs = std::move(*inputs);
    for (const auto& info : *outputs) {
        graph->output_names.push_back(info.name);
    }
    for (const auto& name : graph->output_names) {
        graph->output_name_ptrs.push_back(name.c_str());
    }
    return graph;
}

std::unique_lock<std::mutex> hold_session(const GraphSession& graph) {
    // One run of a session at a time, held from the run until its outputs are read. An engine is shared: the
    // window workers of a long recording, and any other caller of the same engine, reach these sessions from
    // several threads at once. ONNX Runtime allows concurrent runs of one session, but they would share its
    // intra-op threads and each grow its memory arena by a run's activations; one run per session at a time lets
    // the workers overlap across graphs instead (one window in the encoder while another walks its decoder and
    // joint steps) with one run's memory per graph. The application's rule of one inference per engine is not
    // this lock's business: that is the engine lock of the local recogniser's adapter, held for a whole inference.
    return std::unique_lock<std::mutex>(graph.mutex);
}

Result<std::int64_t> input_dim(GraphSession& graph, std::string_view name, std::size_t axis) {
    const auto held = hold_session(graph);
    auto it = std::ranges::find(graph.inputs, name, &ort::ValueInfo::name);
    if (it == graph.inputs.end()) {
        return std::unexpected(Error::model_load("missing input " + quoted(name)));
    }
    if (it->type != ONNX_TYPE_TENSOR) {
        return std::unexpected(Error::model_load(quoted(name) + " is not a tensor: " +
                                                 std::string(ort::type_name(it->type))));
    }
    if (axis >= it->dims.size()) {
        return std::unexpected(Error::model_load(quoted(name) + " has no axis " + std::to_string(axis)));
    }
    return it->dims[axis];
}

GraphRunTotals graph_run_totals() {
    GraphRunTotals t;
    t.preprocessor_ns = g_run_counters.preprocessor.ns.load(std::memory_order_relaxed);
    t.encoder_ns = g_run_counters.encoder.ns.load(std::memory_order_relaxed);
    t.decoder_ns = g_run_counters.decoder.ns.load(std::memory_order_relaxed);
    t.joint_ns = g_run_counters.joint.ns.load(std::memory_order_relaxed);
    t.preprocessor_runs = g_run_counters.preprocessor.runs.load(std::memory_order_relaxed);
    t.encoder_runs = g_run_counters.encoder.runs.load(std::memory_order_relaxed);
    t.decoder_runs = g_run_counters.decoder.runs.load(std::memory_order_relaxed);
    t.joint_runs = g_run_counters.joint.runs.load(std::memory_order_relaxed);
    t.runs = g_run_counters.runs.load(std::memory_order_relaxed);
    return t;
}

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

/// The prepared encoder when it is current and opens, encoder.onnx otherwise; `report` says which and why.
Result<std::unique_ptr<GraphSession>> open_encoder(const std::filesystem::path& folder, std::size_t threads,
                                                   LoadReport& report) {
    std::error_code ec;
    if (std::filesystem::exists(folder / kPreparedEncoderStampFile, ec)) {
        std::string stale = prepared_encoder_stale(folder);
        if (stale.empty()) {
            auto prepared = open_session(folder, kPreparedEncoderFile, threads);
            if (prepared) {
                report.encoder_file = std::string(kPreparedEncoderFile);
                return prepared;
            }
            stale = prepared.error().display();
        }
        report.prepared_skipped = std::move(stale);
    }
    report.encoder_file = "encoder.onnx";
    return open_session(folder, "encoder.onnx", threads);
}

}  // namespace

Result<ModelGraphs> load_model(const std::filesystem::path& folder, std::size_t intra_op_threads) {
    const std::size_t threads = std::max<std::size_t>(intra_op_threads, 1);
    LoadReport report;
    auto started = std::chrono::steady_clock::now();
    auto pre = open_session(folder, "preprocessor.onnx", threads);
    if (!pre) {
        return std::unexpected(pre.error());
    }
    report.preprocessor_ms = ms_since(started);
    started = std::chrono::steady_clock::now();
    auto enc = open_encoder(folder, threads, report);
    if (!enc) {
        return std::unexpected(enc.error());
    }
    report.encoder_ms = ms_since(started);
    auto audio_axis = input_dim(**pre, "audio_signal", 1);
    if (!audio_axis) {
        return std::unexpected(audio_axis.error());
    }
    auto mel_axis = input_dim(**enc, "mel", 2);
    if (!mel_axis) {
        return std::unexpected(mel_axis.error());
    }
    std::optional<std::size_t> fixed;
    if (*audio_axis == static_cast<std::int64_t>(kWindowLimitSamples) && *mel_axis == kStaticMelFrames) {
        fixed = kWindowLimitSamples;
    } else if (!(*audio_axis == -1 && *mel_axis == -1)) {
        return std::unexpected(Error::model_load(
            "unsupported time dims: audio_signal " + std::to_string(*audio_axis) + ", mel " +
            std::to_string(*mel_axis) + " (expected " + std::to_string(kWindowLimitSamples) + "/" +
            std::to_string(kStaticMelFrames) + " or both dynamic)"));
    }
    started = std::chrono::steady_clock::now();
    auto dec = open_session(folder, "decoder.onnx", threads);
    if (!dec) {
        return std::unexpected(dec.error());
    }
    report.decoder_ms = ms_since(started);
    started = std::chrono::steady_clock::now();
    auto joint = open_session(folder, "joint_decision.onnx", threads);
    if (!joint) {
        return std::unexpected(joint.error());
    }
    report.joint_ms = ms_since(started);
    ModelGraphs graphs;
    graphs.report = std::move(report);
    graphs.encoder = std::make_unique<OnnxEncoder>(fixed, std::move(*pre), std::move(*enc));
    graphs.decoder = std::make_unique<OnnxDecoder>(std::move(*dec));
    graphs.joint = std::make_unique<OnnxJoint>(std::move(*joint));
    return graphs;
}

}  // namespace sorvel
