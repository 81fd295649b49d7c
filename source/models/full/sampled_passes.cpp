// The multi-sampled and the sliced forward passes: each runs the plain
// forward pass several times over reshaped copies of the inputs and puts the
// outputs back together. Registered as inference modes 1 and 2.
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "image/full/debug_display.h"
#include "image/full/elementwise.h"
#include "image/full/resize.h"
#include "image/full/tensor_creation.h"
#include "image/full/value_range.h"
#include "logsink/logger.h"
#include "ml_core/full/order_conversion.h"
#include "ml_core/full/shape_ops.h"
#include "ml_core/layout.h"
#include "ml_core/numeric.h"
#include "models/full/kesto_model.h"
#include "models/full/model_server.h"

namespace kesto::ml_core {

namespace {
using Logging::logger;
using at::indexing::Slice;

// The length of the offset tables the shifts come from.
constexpr int kMaxSamples = 256;

// Logs at error level, then throws, so callers need no return after it.
[[noreturn]] void refuse(const std::string& text) {
  logger.log(4, "{}", text);
  throw std::invalid_argument(text);
}

// Shifts by padding: x columns left, e - x right, y rows on top, e - y below;
// with keep_size the image is first shrunk by e so the result keeps its size.
KestoTensor jitter_copy(KestoTensor t, int x, int y, int e, PADDING_MODE mode, bool keep_size, int interpolation) {
  // For example, a 64×64 image with e = 8 shrinks to 56×56, and the 8 padded columns and rows
  // bring it back to 64×64.
  if (keep_size) t = resizeTensor(t, {t.get_height() - e, t.get_width() - e}, interpolation, false, false);
  return padTensor(t, {x, e - x, y, e - y}, mode);
}

// Crops the margin of jitter_copy away again.
KestoTensor dejitter_copy(const KestoTensor& t, int x, int y, int e) {
  const OrderEnum order = t.get_order();
  // Converting to BCHW makes height and width dimensions 2 and 3; the result goes back to the
  // caller's order.
  const KestoTensor b = convertOrder(t, BCHW);
  const auto sizes = b.get_sizes();
  const int64_t h = sizes.at(2);
  const int64_t w = sizes.at(3);
  // For example, h = 72, e = 8, y = 3 keeps rows 3 to 66, which is 64 rows.
  if (w <= e || h <= e) {
    logger.log(4, "{}", "error in dejitter");
    throw std::exception();
  }
  const KestoTensor cut =
      indexTensor(b, {Slice(), Slice(), Slice(y, y + h - e), Slice(x, x + w - e)}, b.get_color_format());
  return convertOrder(cut, order);
}

KestoTensor join(const KestoTensor& first, const KestoTensor& second, int64_t dimension) {
  return catTensors({first, second}, dimension, first.get_device(), first.get_type(), first.get_color_format(), true);
}

// Runs at static initialisation. Each lambda calls value() on its mode's optional arguments, which
// throws std::bad_optional_access when they are absent.
[[maybe_unused]] const bool modes_registered = [] {
  workload_management::register_inference_mode(
      1, [](KestoModel& model, std::vector<KestoIValue> inputs, const InferenceArgsCollection& args) {
        return model.run_multisampled_forward(std::move(inputs), args, args.multi_args.value());
      });
  workload_management::register_inference_mode(
      2, [](KestoModel& model, std::vector<KestoIValue> inputs, const InferenceArgsCollection& args) {
        return model.run_sliced_forward(std::move(inputs), args, args.sliced_args.value());
      });
  return true;
}();
}  // namespace

std::vector<KestoIValue> KestoModel::run_multisampled_forward(std::vector<KestoIValue> inputs,
                                                              const InferenceArgsCollection& args,
                                                              const MultisampleInferenceArgs& multi) {
  // A single sample skips every check and reshaping below.
  if (multi.samples == 1) return model_forward(inputs, args);
  const int samples = multi.samples;
  const int extension = multi.max_extension;
  // The shifts come from fixed tables of kMaxSamples entries.
  if (samples < 1 || samples > kMaxSamples) {
    refuse(fmt::format("multi-sampling needs 1 to {} samples, not {}", kMaxSamples, samples));
  }
  if (multi.result_to_input_denum == 0) refuse("multi-sampling needs a result to input ratio with a denominator");
  const bool mirror = multi.allow_mirroring != 0;
  logger.log(1, "max extension: {}", extension);
  std::vector<int> xs(samples);
  std::vector<int> ys(samples);
  for (int s = 0; s < samples; ++s) {
    // Each sample's shift is `extension` times its offset table entry, truncated toward zero.
    xs[s] = static_cast<int>(extension * sample_offset_table(2, s));
    ys[s] = static_cast<int>(extension * sample_offset_table(3, s));
  }
  logger.log(1, "run multisampling with {} samples", samples);

  const bool plot = args.inference_args.plot_inputs != 0;
  std::vector<KestoIValue> prepared;
  prepared.reserve(inputs.size());
  for (const KestoIValue& value : inputs) {
    if (!value.holds_tensor()) {
      prepared.push_back(value);
      continue;
    }
    const KestoTensor& t = value.get_tensor();
    std::vector<KestoTensor> copies;
    copies.reserve(samples);
    for (int s = 0; s < samples; ++s) {
      logger.log(1, "{}", fmt::join(t.get_sizes(), ", "));
      KestoTensor c = t;
      // Odd samples are mirrored before padding; the crop and flip in the averaging loop undo this
      // in reverse order.
      if (s % 2 == 1 && mirror) c = flipLR(c);
      if (plot) plotTensor(t, "curr before (" + model.pretty_name() + ")");
      c = jitter_copy(c, xs[s], ys[s], extension, static_cast<PADDING_MODE>(multi.padding_mode),
                      multi.jitter_keep_size != 0, multi.jitter_interpolation);
      if (plot) plotTensor(c, "curr jittered (" + model.pretty_name() + ")");
      copies.push_back(std::move(c));
    }
    // The copies of one input are stacked along dimension 0, so four samples give a batch of four.
    prepared.emplace_back(catTensors(copies, 0, t.get_device(), t.get_type(), t.get_color_format(), true));
  }

  std::vector<KestoIValue> results;
  if (multi.parallel != 0) {
    // The whole stacked batch goes through one forward pass.
    results = model_forward(prepared, args);
  } else {
    // The copies of each output, joined once at the end: joining them one
    // by one copied the growing batch again for every copy.
    std::vector<std::vector<KestoTensor>> parts;
    // Each pass takes the k-th copy of every tensor input. The four slices assume four-dimensional
    // tensors.
    for (int k = 0; k < samples; ++k) {
      std::vector<KestoIValue> run;
      run.reserve(prepared.size());
      for (const KestoIValue& value : prepared) {
        if (!value.holds_tensor()) {
          run.push_back(value);
          continue;
        }
        const KestoTensor& t = value.get_tensor();
        run.emplace_back(indexTensor(t, {Slice(k, k + 1), Slice(), Slice(), Slice()}, t.get_color_format()));
      }
      std::vector<KestoIValue> outs = model_forward(run, args);
      // The first pass fixes the number of outputs; later passes' extra outputs are ignored.
      if (k == 0) {
        results = std::move(outs);
        parts.resize(results.size());
        continue;
      }
      for (std::size_t j = 0; j < outs.size() && j < results.size(); ++j) {
        if (parts[j].empty()) parts[j].push_back(results[j].get_tensor());
        parts[j].push_back(outs[j].get_tensor());
      }
    }
    for (std::size_t j = 0; j < parts.size(); ++j) {
      // An output with fewer than two parts keeps the first pass's tensor unjoined.
      if (parts[j].size() < 2) continue;
      const KestoTensor& first = parts[j].front();
      results[j] =
          KestoIValue(catTensors(parts[j], 0, first.get_device(), first.get_type(), first.get_color_format(), true));
    }
  }

  // This is integer division: 3 over 2 gives a ratio of 1, not 1.5.
  const int ratio = multi.result_to_input_num / multi.result_to_input_denum;
  const int out_extension = extension * ratio;
  for (KestoIValue& value : results) {
    if (!value.holds_tensor()) continue;
    const KestoTensor& r = value.get_tensor();
    const int64_t hr = r.get_height();
    const int64_t wr = r.get_width();
    // If either side is no larger than the scaled margin, every sample is averaged uncropped.
    const bool crop = hr > out_extension && wr > out_extension;
    const int64_t height = crop ? hr - out_extension : hr;
    const int64_t width = crop ? wr - out_extension : wr;
    const OrderEnum order = r.get_order();
    const ValueRangeEnum range = r.get_value_range();
    const KestoTensor rb = convertOrder(r, BCHW);
    KestoTensor acc = zerosTensor({1, getNumberOfChannels(rb), height, width}, BCHW, rb.get_device(), rb.get_type(),
                                  rb.get_color_format());
    logger.log(1, "samples: {}", samples);
    logger.log(1, "r shape {}", fmt::join(rb.get_sizes(), ", "));
    for (int s = 0; s < samples; ++s) {
      KestoTensor p = reduceTensor(rb, s);
      // Shifts are scaled to the output resolution: with x = 3 and ratio 2, the crop starts at
      // column 6 of a 16-column margin when the extension is 8.
      if (crop) p = dejitter_copy(p, xs[s] * ratio, ys[s] * ratio, out_extension);
      // The crop comes first because the padding was added after the mirroring.
      if (s % 2 == 1 && mirror) p = flipLR(p);
      acc = acc + p;
    }
    // Dividing the sum by the sample count gives the mean of the samples.
    KestoTensor combined = convertOrder(acc / static_cast<double>(samples), order);
    // The average lies in the model output's range, not in the zeros' one.
    combined.set_value_range(range);
    value = KestoIValue(std::move(combined));
  }
  logger.log(2, "return from multi forward");
  return results;
}

std::vector<KestoIValue> KestoModel::run_sliced_forward(std::vector<KestoIValue> inputs,
                                                        const InferenceArgsCollection& args,
                                                        const SlicedInferenceArgs& sliced) {
  if (sliced.slices == 1) {
    logger.log(1, "only one slicing sample, forward");
    return model_forward(inputs, args);
  }
  const int slices = sliced.slices;
  const int overlap = sliced.overlap;
  logger.log(2, "overlap {}", overlap);
  std::vector<KestoIValue> results;
  std::vector<int64_t> first_heights;
  // A slice count below one returns no outputs and runs nothing.
  if (slices < 1) return results;
  if (sliced.result_to_input_denum == 0) refuse("slicing needs a result to input ratio with a denominator");
  if (overlap < 0) refuse(fmt::format("slicing needs an overlap of 0 or more rows, not {}", overlap));

  // Output rows that stem from one band edge's overlap.
  const float quotient = static_cast<float>(sliced.result_to_input_num) / static_cast<float>(sliced.result_to_input_denum);
  // For example, an overlap of 4 rows with a ratio of 2 gives 8 output rows; the product is
  // truncated toward zero.
  const int out_overlap = static_cast<int>(quotient * static_cast<float>(overlap));

  for (int i = 0; i < slices; ++i) {
    logger.log(1, "compute slice {}", i);
    const bool last = i == slices - 1;
    std::vector<KestoIValue> band;
    band.reserve(inputs.size());
    for (const KestoIValue& value : inputs) {
      if (!value.holds_tensor()) {
        band.push_back(value);
        continue;
      }
      const KestoTensor& t = value.get_tensor();
      const int64_t height = t.get_height();
      if (height < slices) refuse(fmt::format("cannot cut {} rows into {} slices", height, slices));
      // The division floors: 100 rows in 3 slices gives sl = 33, and the last band takes the
      // leftover row.
      const int64_t sl = height / slices;
      // A band reaching above row 0 would wrap around to the bottom rows.
      if (overlap > sl) refuse(fmt::format("an overlap of {} rows is more than the slice height {}", overlap, sl));
      logger.log(2, "curr sl h {}", sl);
      // With 100 rows, 3 slices and an overlap of 4, the bands span rows 0–36, 29–69 and 62–99.
      const int64_t start = i * sl - (i > 0 ? overlap : 0);
      const int64_t end = last ? height : i * sl + sl + overlap;
      logger.log(1, "debug number: {} {} {}", sl, 0, start);
      logger.log(1, "y range {} {}", start, end - 1);
      // Only the height dimension is cut, wherever the tensor's order puts it.
      std::vector<at::indexing::TensorIndex> cut(t.tensor.dim(), Slice());
      cut.at(heightIndexOfOrder(t.get_order())) = Slice(start, end);
      band.emplace_back(indexTensor(t, cut, t.get_color_format()));
    }
    std::vector<KestoIValue> outs = model_forward(band, args);
    for (std::size_t k = 0; k < outs.size(); ++k) {
      logger.log(1, "r: {}", k);
      const KestoTensor& o = outs[k].get_tensor();
      const unsigned dim = heightIndexOfOrder(o.get_order());
      std::vector<at::indexing::TensorIndex> cut(o.tensor.dim(), Slice());
      if (i == 0) {
        // The first band loses its bottom overlap rows. Its kept height, 33 in the example above,
        // sets the height of every middle band's piece for that output.
        cut.at(dim) = Slice(0, o.get_height() - out_overlap);
        KestoTensor piece = indexTensor(o, cut, o.get_color_format());
        first_heights.push_back(piece.get_height());
        results.emplace_back(std::move(piece));
        continue;
      }
      if (k >= results.size()) refuse("a slice gave more outputs than the first one");
      // The last band also carries the rows the division by the slice count
      // leaves over: all of its rows below the overlap belong to the result.
      cut.at(dim) = last ? Slice(out_overlap, c10::nullopt) : Slice(out_overlap, out_overlap + first_heights[k]);
      // In the example, the middle band drops 4 rows and keeps 33, and the last keeps 34, so 33 +
      // 33 + 34 = 100 rows.
      const KestoTensor piece = indexTensor(o, cut, o.get_color_format());
      const KestoTensor& previous = results[k].get_tensor();
      // Each piece is appended along the height dimension of what has been assembled so far.
      results[k] = KestoIValue(join(previous, piece, heightIndexOfOrder(previous.get_order())));
    }
  }
  // There is one joined tensor per output of the first band.
  return results;
}

}  // namespace kesto::ml_core
