/*
 * Tests the ml_core tensor wrapper: how its data-type and device enums map to the tensor library's
 * and to OpenCV's, its validating and memory-copying constructors, device and type moves, how the
 * SHORT type reads unsigned 16-bit values, and arithmetic wrappers that carry tags, plus a few
 * image helpers. Expected failures go through the outcome and failureOf helpers, whose results are
 * compared with the failure's kind and message text. Some tests raise the logging level to trace
 * and capture the emitted lines. The MPS tests pick their path by whether a Metal device is
 * present.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <opencv2/core/hal/interface.h>

#include "failure.h"
#include "ml_core/full/kesto_tensor.h"
#include "ml_core/full/type_mapping.h"
#include "ml_core/layout.h"
#include "platform/mps.h"

namespace kesto::ml_core {
namespace {

using kesto::testing::failureOf;
using kesto::testing::outcome;

// Each of these nine types must map to a tensor-library scalar type, because randomBlock takes its
// element size from that mapping.
const DataTypeEnum kAllTypes[] = {INT_32, FLOAT_32, KESTO_BYTE, KESTO_BOOL, FLOAT_16,
                                  SHORT,  INT_64,   FLOAT_64,   COMPLEX_64};

// Random bytes for `count` elements; bool elements must be 0 or 1.
std::vector<unsigned char> randomBlock(DataTypeEnum type, size_t count, unsigned seed) {
  // The element size comes from the tensor library's own scalar type, so the block holds exactly
  // what a tensor of that type copies; for COMPLEX_64 that is 8 bytes per element, so 120 elements
  // give 960 bytes.
  const size_t elementBytes = c10::elementSize(toTorchScalarType(type));
  std::vector<unsigned char> bytes(count * elementBytes);
  std::mt19937 gen(seed);
  // Each byte takes the low bits of one 32-bit draw. For bool only the lowest bit is kept, so
  // every element is 0 or 1. A fixed seed makes a failing run repeatable.
  for (auto& b : bytes) b = static_cast<unsigned char>(type == KESTO_BOOL ? gen() & 1 : gen());
  return bytes;
}

// Each pair is checked in both directions, so the two mappings must stay inverse to each other for
// these nine types.
TEST(TypeMapping, TensorLibraryTypesAndDevices) {
  const std::pair<DataTypeEnum, c10::ScalarType> types[] = {
      {INT_32, c10::kInt},   {FLOAT_32, c10::kFloat}, {KESTO_BYTE, c10::kByte},
      {KESTO_BOOL, c10::kBool}, {FLOAT_16, c10::kHalf}, {SHORT, c10::kShort},
      {INT_64, c10::kLong},  {FLOAT_64, c10::kDouble}, {COMPLEX_64, c10::kComplexFloat},
  };
  for (const auto& [type, scalar] : types) {
    EXPECT_EQ(toTorchScalarType(type), scalar) << dataTypeName(type);
    EXPECT_EQ(scalarTypeToDataType(scalar), type) << dataTypeName(type);
  }
  // FLOAT_32_16 and the out-of-range values 10 and -1 must all be refused with the same message.
  for (int refused : {static_cast<int>(FLOAT_32_16), 10, -1}) {
    EXPECT_EQ(outcome([&] { return std::string(c10::toString(toTorchScalarType(DataTypeEnum(refused)))); }),
              "exception / 4 target type not implemented")
        << refused;
  }
  // kChar, the signed 8-bit type, has no counterpart; the message carries its numeric code.
  EXPECT_EQ(outcome([] { return dataTypeName(scalarTypeToDataType(c10::kChar)); }),
            "exception / 4 " + std::to_string(static_cast<int>(c10::kChar)) + " / 4 scalar type not known");

  // Only MPS maps to a non-CPU device; CUDA and DML requests both land on the CPU.
  EXPECT_TRUE(toTorchDevice(MPS).is_mps());
  for (DeviceEnum d : {CPU, CUDA, DML}) EXPECT_TRUE(toTorchDevice(d).is_cpu()) << deviceName(d);
  EXPECT_EQ(fromTorchDeviceType(c10::DeviceType::MPS), MPS);
  // Going back, every device type other than MPS, including Meta, reads as CPU.
  for (auto t : {c10::DeviceType::CPU, c10::DeviceType::CUDA, c10::DeviceType::Meta})
    EXPECT_EQ(fromTorchDeviceType(t), CPU);
}

TEST(TypeMapping, OpenCvDepths) {
  const std::pair<DataTypeEnum, int> depths[] = {
      {FLOAT_32, CV_32F}, {KESTO_BYTE, CV_8U}, {FLOAT_16, CV_16F}, {SHORT, CV_16U}};
  for (const auto& [type, depth] : depths) {
    EXPECT_EQ(dataTypeToCvDepth(type), depth);
    // The reverse mapping ignores the channel count, so a three-channel type still gives the plain
    // data type; SHORT pairs with the unsigned CV_16U.
    EXPECT_EQ(cvDepthToDataType(CV_MAKETYPE(depth, 3)), type);
  }
  // INT_64 has no OpenCV depth.
  EXPECT_EQ(outcome([] { return std::to_string(dataTypeToCvDepth(INT_64)); }),
            "invalid_argument: wrong data format given / 4 cannot convert kesto datatype INT_64 to opencv");
  // Signed 8-, 16- and 32-bit depths and double are refused. The message shows the whole type
  // value passed in, channel bits included, as with CV_64FC3.
  for (int type : {CV_8S, CV_16S, CV_32S, CV_64FC3}) {
    EXPECT_EQ(outcome([&] { return dataTypeName(cvDepthToDataType(type)); }),
              "invalid_argument: wrong data format given / 4 wrong opencv data format " + std::to_string(type));
  }
  // The scale depends only on the depth, not on the channel count.
  EXPECT_DOUBLE_EQ(cvDepthScale(CV_8UC3), 0.00392156862745098);
  EXPECT_DOUBLE_EQ(cvDepthScale(CV_32FC1), 1.0);
  EXPECT_DOUBLE_EQ(cvDepthScale(CV_16SC1), 0.000030517578125);
  // CV_16U has no scale even though cvDepthToDataType accepts it as SHORT.
  EXPECT_EQ(outcome([] { return std::to_string(cvDepthScale(CV_16U)); }),
            "invalid_argument: wrong data format given / 4 wrong opencv data format");
}

TEST(KestoTensorCore, ValidatingConstructorChecksRank) {
  const at::Tensor t = at::zeros({1, 3, 8, 8});
  // BCHW needs four dimensions, so this 4-D tensor passes.
  KestoTensor ok(t, BCHW, RGB, ZERO_TO_ONE);
  EXPECT_EQ(ok.get_sizes(), (std::vector<int64_t>{1, 3, 8, 8}));
  EXPECT_EQ(ok.get_height(), 8);
  EXPECT_EQ(ok.get_type(), FLOAT_32);
  EXPECT_EQ(ok.get_device(), CPU);
  // The constructor wraps the given tensor without copying it.
  EXPECT_TRUE(ok.tensor.is_same(t));
  // HWC expects three dimensions, so a 4-D tensor is refused and its sizes appear in the message.
  EXPECT_EQ(outcome([&] { return orderName(KestoTensor(t, HWC, RGB, ZERO_TO_ONE).order); }),
            "exception / 4 sizes [1, 3, 8, 8] don't match order HWC");
  // UNKNOWN_ORDER takes a tensor of any rank, here 1-D.
  EXPECT_EQ(KestoTensor(at::zeros({7}), UNKNOWN_ORDER, RGB, ZERO_TO_ONE).order, UNKNOWN_ORDER);
  // An order without a dimension count is refused by the layout query.
  EXPECT_EQ(failureOf([&] { KestoTensor(t, TCHW, RGB, ZERO_TO_ONE); }).kind, "exception");

  // Under HW, height is dimension 0 and width is dimension 1: sizes {2, 5} give height 2 and width
  // 5.
  const KestoTensor hw(at::zeros({2, 5}), HW, R, ZERO_TO_255);
  EXPECT_EQ(hw.get_height(), 2);
  EXPECT_EQ(hw.get_width(), 5);
  // The default constructor leaves the tensor undefined.
  EXPECT_FALSE(KestoTensor().tensor.defined());
}

TEST(KestoTensorCore, HostMemoryRoundTripIsBitExactForEveryType) {
  // 2*3*4*5 = 120 elements, matching the count passed to randomBlock.
  const std::vector<int64_t> sizes = {2, 3, 4, 5};
  for (DataTypeEnum type : kAllTypes) {
    // The seed differs per type (7 plus the enum value), so each type gets its own pattern.
    auto block = randomBlock(type, 120, 7u + type);
    // CUDA and DML place the tensor on the CPU.
    for (DeviceEnum device : {CPU, CUDA}) {
      // Both device requests must end on the CPU, as the check below confirms.
      KestoTensor t(block.data(), sizes, BCHW, device, type, ARGB, MINUS_ONE_TO_ONE);
      ASSERT_EQ(t.get_type(), type) << dataTypeName(type);
      EXPECT_EQ(t.get_device(), CPU);
      EXPECT_EQ(t.get_sizes(), sizes);
      EXPECT_EQ(t.color_format, ARGB);
      EXPECT_EQ(t.value_range, MINUS_ONE_TO_ONE);
      // A different data pointer proves the tensor owns a copy rather than a view of the caller's
      // block.
      EXPECT_NE(t.tensor.data_ptr(), static_cast<void*>(block.data())) << "the tensor must own a copy";
      ASSERT_TRUE(t.tensor.is_contiguous());
      // A byte comparison catches any change of bit pattern in float, half and complex data,
      // including NaN payloads that a value comparison would not match.
      EXPECT_EQ(std::memcmp(t.tensor.data_ptr(), block.data(), block.size()), 0) << dataTypeName(type);
    }
  }
}

TEST(KestoTensorCore, MemoryConstructorCopiesAndLogs) {
  // Trace level is needed for the constructor's load message to be emitted and captured.
  Logging::logger.setLoggingLevel(Logging::trace);
  std::vector<float> block = {1, 2, 3, 4, 5, 6};
  void* const address = block.data();
  Logging::CaptureLog log;
  KestoTensor t(address, {2, 3}, HW, DML, FLOAT_32, R, ZERO_TO_ONE);
  // The expected line embeds the block's address, formatted the same way with fmt::ptr.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{fmt::format(
                             "load from memory adress {} with sizes [2, 3] and type FLOAT_32 on device DML",
                             fmt::ptr(address))}));
  // Overwriting the caller's block must leave element [1][2], the sixth value 6, unchanged in the
  // tensor.
  block.assign(block.size(), -1.0f);
  EXPECT_EQ(t.tensor[1][2].item<float>(), 6.0f) << "the caller's block is not referred to";

  // Wrong rank for the order, after the copy.
  EXPECT_EQ(failureOf([&] { KestoTensor(block.data(), {6}, HW, CPU, FLOAT_32, R, ZERO_TO_ONE); }).kind, "exception");
  EXPECT_EQ(outcome([&] {
              // {6} matches W, so here the failure comes from the unsupported FLOAT_32_16 type.
              return orderName(KestoTensor(block.data(), {6}, W, CPU, FLOAT_32_16, R, ZERO_TO_ONE).order);
            }),
            "exception / 4 target type not implemented");

  // Nothing is read through a null address or with impossible sizes.
  EXPECT_EQ(outcome([&] {
              // A null address with sizes 2 by 3 floats is refused; the message gives the byte
              // count 2*3*4 = 24.
              KestoTensor(nullptr, {2, 3}, HW, CPU, FLOAT_32, R, ZERO_TO_ONE);
              return std::string();
            }),
            "invalid_argument: tensor from a null address / 4 tensor of 24 bytes from a null address");
  // A negative size is refused before any memory is read.
  EXPECT_EQ(failureOf([&] { KestoTensor(block.data(), {-2, 3}, HW, CPU, FLOAT_32, R, ZERO_TO_ONE); }).kind,
            "invalid_argument");
  // Zero elements with a null address is accepted, since nothing has to be read.
  EXPECT_EQ(KestoTensor(nullptr, {0, 3}, HW, CPU, FLOAT_32, R, ZERO_TO_ONE).tensor.numel(), 0);
}

TEST(KestoTensorCore, MpsRequestsFailClearlyWithoutTheBackend) {
  // This path only runs when there is no Metal device.
  if (platform::mps::is_available()) GTEST_SKIP() << "the Metal device is present";
  std::vector<float> block(12, 1.0f);
  // The tensor library refuses the device for the memory block.
  EXPECT_NE(failureOf([&] { KestoTensor(block.data(), {1, 3, 4}, CHW, MPS, FLOAT_32, RGB, ZERO_TO_ONE); }).kind,
            "none");
  const KestoTensor t(at::ones({1, 3, 4}), CHW, RGB, ZERO_TO_ONE);
  EXPECT_EQ(outcome([&] { return deviceName(toDevice(t, MPS).get_device()); }),
            "runtime_error: the MPS device is not available in this build"
            " / 4 the MPS device is not available in this build");
  // The shims answer without a backend.
  platform::mps::manual_seed(~0ull);
  platform::mps::empty_cache();
  platform::mps::set_memory_fraction(2.0);
  EXPECT_EQ(platform::mps::driver_allocated_memory(), 0u);
  EXPECT_EQ(platform::mps::current_allocated_memory(), 0u);
}

TEST(KestoTensorCore, MpsTensorsMoveBack) {
  // This path needs a real Metal device.
  if (!platform::mps::is_available()) GTEST_SKIP() << "no Metal device";
  const KestoTensor t(at::arange(12, at::kFloat).reshape({1, 3, 4}), CHW, RGB, ZERO_TO_ONE);
  const KestoTensor onMps = toDevice(t, MPS);
  EXPECT_EQ(onMps.get_device(), MPS);
  // Converting an MPS tensor to SHORT gives a CPU tensor, so SHORT data never stays on MPS.
  const KestoTensor shortOnCpu = toType(onMps, SHORT);
  EXPECT_EQ(shortOnCpu.get_device(), CPU);
  EXPECT_EQ(shortOnCpu.get_type(), SHORT);
}

TEST(KestoTensorCore, DeviceAndTypeMovesKeepTagsAndLog) {
  Logging::logger.setLoggingLevel(Logging::trace);
  const KestoTensor t(at::arange(6, at::kFloat).reshape({2, 3}), HW, L, ZERO_TO_255);
  Logging::CaptureLog log;
  // DML resolves to CPU, where the tensor already lives, so the same tensor comes back; the log
  // line still names the requested DML.
  const KestoTensor moved = toDevice(t, DML);
  EXPECT_EQ(moved.get_device(), CPU);
  EXPECT_TRUE(moved.tensor.is_same(t.tensor)) << "no copy for a move to the same device";
  const KestoTensor ints = toType(t, INT_64);
  EXPECT_EQ(ints.get_type(), INT_64);
  EXPECT_EQ(t.get_type(), FLOAT_32) << "the argument is not changed";
  // Exactly one line per move, in call order.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"tensor is now on DML", "tensor now has format INT_64"}));
  EXPECT_EQ(ints.order, HW);
  EXPECT_EQ(ints.color_format, L);
  EXPECT_EQ(ints.value_range, ZERO_TO_255);
}

TEST(KestoTensorCore, ShortHoldsUnsignedSixteenBitValues) {
  // Into SHORT: clamp to [0, 65535], truncate fractions, keep the low 16 bits.
  struct Into {
    at::Tensor from;
    std::vector<int32_t> expected;
  };
  // int64 1<<40 clamps to 65535; floats -3.5 and 1e9 become 0 and 65535, and 65535.9 truncates to
  // 65535.
  const Into into[] = {
      {at::tensor({-5, 0, 40000, 65535, 70000}, at::kInt), {0, 0, 40000, 65535, 65535}},
      {at::tensor(std::vector<int64_t>{-5, 40000, int64_t{1} << 40}), {0, 40000, 65535}},
      {at::tensor({-3.5f, 1.7f, 40000.9f, 65535.9f, 1e9f}), {0, 1, 40000, 65535, 65535}},
      {at::tensor({-3.5, 60000.2}, at::kDouble), {0, 60000}},
      {at::tensor({0, 200, 255}, at::kByte), {0, 200, 255}},
      {at::tensor({1, 0}).to(at::kBool), {1, 0}},
  };
  for (const auto& c : into) {
    // Tags do not affect the conversion; W fits every 1-D input.
    const KestoTensor s = toType(KestoTensor(c.from, W, R, UNKNOWN_VALUE_RANGE), SHORT);
    EXPECT_EQ(s.get_type(), SHORT);
    // Reading back through INT_32 applies the unsigned reading, whereas the stored kShort data
    // would show 40000 as a negative number.
    const at::Tensor back = toType(s, INT_32).tensor;
    EXPECT_EQ(std::vector<int32_t>(back.data_ptr<int32_t>(), back.data_ptr<int32_t>() + back.numel()), c.expected)
        << c.from;
  }

  // Out of SHORT: the bit pattern read as unsigned, into every type.
  const at::Tensor bits = at::tensor({int16_t(0), int16_t(1), int16_t(-32768), int16_t(-1)}, at::kShort);
  // -32768 and -1 as int16 bit patterns read as 32768 and 65535.
  const KestoTensor s(bits, W, R, ZERO_TO_32768);
  EXPECT_TRUE(at::equal(toType(s, FLOAT_32).tensor, at::tensor({0.0f, 1.0f, 32768.0f, 65535.0f})));
  EXPECT_TRUE(at::equal(toType(s, INT_64).tensor, at::tensor(std::vector<int64_t>{0, 1, 32768, 65535})));
  EXPECT_TRUE(at::equal(toType(s, FLOAT_64).tensor, at::tensor({0.0, 1.0, 32768.0, 65535.0}, at::kDouble)));
  // Any nonzero value, including those with the top bit set, becomes true.
  EXPECT_TRUE(at::equal(toType(s, KESTO_BOOL).tensor, at::tensor({0, 1, 1, 1}).to(at::kBool)));
  // Converting SHORT to SHORT returns the same tensor without a copy.
  EXPECT_TRUE(toType(s, SHORT).tensor.is_same(bits));
}

TEST(KestoTensorCore, WrappersKeepTheFirstOperandsTags) {
  // b has different tags from a, so each result must take its tags from a alone.
  const KestoTensor a(at::tensor({1.0f, -2.0f, 4.0f}), W, RGB, ZERO_TO_255);
  const KestoTensor b(at::tensor({2.0f, 2.0f, 2.0f}), C, LAB, IMAGENET);
  struct Case {
    const char* name;
    KestoTensor result;
    std::vector<float> expected;
  };
  // Worked values: oneMinus gives 1-1, 1+2, 1-4 = {0, 3, -3}; clamping to [-1, 2] gives {1, -1,
  // 2}; the mean is (1-2+4)/3 = 1.
  const Case cases[] = {
      {"a+b", a + b, {3, 0, 6}},           {"a+1", a + 1.0, {2, -1, 5}},
      {"a-b", a - b, {-1, -4, 2}},         {"a-1", a - 1.0, {0, -3, 3}},
      {"-a", -a, {-1, 2, -4}},             {"a*b", a * b, {2, -4, 8}},
      {"a*3", a * 3.0, {3, -6, 12}},       {"a/b", a / b, {0.5, -1, 2}},
      {"a/4", a / 4.0, {0.25, -0.5, 1}},   {"pow", powTensor(a, 2.0), {1, 4, 16}},
      {"1-a", oneMinus(a), {0, 3, -3}},    {"abs", absTensor(a), {1, 2, 4}},
      {"clamp", clampTensor(a, -1.0, 2.0), {1, -1, 2}},
      {"mean", meanTensor(a), {1}},        {"min", minTensor(a), {-2}},
      {"max", maxTensor(a), {4}},          {"clone", cloneTensor(a), {1, -2, 4}},
      {"contiguous", contiguousTensor(a), {1, -2, 4}},
  };
  for (const auto& c : cases) {
    // contiguous() makes it valid to read the elements through a raw pointer.
    const at::Tensor values = c.result.tensor.contiguous();
    EXPECT_EQ(std::vector<float>(values.data_ptr<float>(), values.data_ptr<float>() + values.numel()), c.expected)
        << c.name;
    EXPECT_EQ(c.result.order, W) << c.name;
    EXPECT_EQ(c.result.color_format, RGB) << c.name;
    EXPECT_EQ(c.result.value_range, ZERO_TO_255) << c.name;
  }
  // The mean is zero-dimensional but still tagged W; tags are not checked against the result's
  // rank.
  EXPECT_EQ(meanTensor(a).tensor.dim(), 0) << "tag W kept on a zero-dimensional result";
  // contiguousTensor returns the same tensor when it is already contiguous, whereas cloneTensor
  // always copies.
  EXPECT_TRUE(contiguousTensor(a).tensor.is_same(a.tensor));
  EXPECT_FALSE(cloneTensor(a).tensor.is_same(a.tensor));
  // A bool input is promoted, so oneMinus returns FLOAT_32.
  EXPECT_EQ(oneMinus(KestoTensor(at::tensor({1, 0}).to(at::kBool), W, R, ZERO_TO_ONE)).get_type(), FLOAT_32);
  // The tensor library's failures pass through.
  EXPECT_NE(failureOf([&] { (void)(a + KestoTensor(at::ones({2}), W, R, ZERO_TO_ONE)); }).kind, "none");
}

TEST(KestoTensorCore, Unpremultiply) {
  // One row of three ARGB pixels.
  const at::Tensor argb = at::tensor({0.5f, 0.0f, 0.00001f,     // alpha
                                      0.25f, 0.7f, 0.000005f,   // red
                                      0.5f, 0.3f, 0.0f,         // green
                                      0.0f, 0.1f, 0.00001f})    // blue
                              .reshape({1, 4, 1, 3});
  // Channel 0 is alpha and is kept. Pixel 0 divides red 0.25 and green 0.5 by 0.5, giving 0.5 and
  // 1. At alpha 0, pixel 1's colours become 0. At alpha 0.00001, pixel 2's red 0.05 and blue 0.1
  // match dividing by 0.0001, not by its alpha.
  const KestoTensor out = unpremultiply(KestoTensor(argb, BCHW, ARGB, ZERO_TO_ONE));
  const at::Tensor expected = at::tensor({0.5f, 0.0f, 0.00001f, 0.5f, 0.0f, 0.05f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f})
                                  .reshape({1, 4, 1, 3});
  EXPECT_TRUE(at::allclose(out.tensor, expected)) << out.tensor;
  EXPECT_EQ(out.color_format, ARGB);
}

TEST(KestoTensorCore, ExpandOneDimNeighbours) {
  // A 2-by-1 column; the order tag is left unknown because no named order fits.
  const KestoTensor column(at::tensor(std::vector<int64_t>{10, 20}).reshape({2, 1}), UNKNOWN_ORDER, R, UNKNOWN_VALUE_RANGE);
  const at::Tensor out = expandOneDimNeighbours(column, 1).tensor;
  // Radius 1 adds each value minus 1, itself and plus 1, in a flat result: 2 values times 3 gives
  // 6.
  EXPECT_TRUE(at::equal(out, at::tensor(std::vector<int64_t>{9, 10, 11, 19, 20, 21}))) << out;
  // Radius 0 keeps just the two values.
  EXPECT_EQ(expandOneDimNeighbours(column, 0).tensor.numel(), 2);
}

}  // namespace
}  // namespace kesto::ml_core

namespace kesto::ml_core {
namespace {

// Floats leave for integer types clamped to the type's range, then truncated.
TEST(KestoTensorCore, FloatToIntegerConversionsClamp) {
  struct Case {
    at::ScalarType source;
    DataTypeEnum target;
    std::vector<double> in;
    std::vector<int64_t> out;
  };
  // 300.5 clamps to 255, -4.5 clamps to 0 and 12.9 truncates to 12. For kFloat sources the upper
  // bound is the largest float not above the integer maximum, so INT_32 tops out at 2147483520,
  // while kDouble reaches 2147483647.
  const Case cases[] = {
      {at::kFloat, KESTO_BYTE, {300.5, -4.5, 12.9, 255.0}, {255, 0, 12, 255}},
      {at::kDouble, KESTO_BYTE, {300.5, -0.9}, {255, 0}},
      {at::kHalf, KESTO_BYTE, {1000.0, -3.0}, {255, 0}},
      {at::kFloat, INT_32, {3e9, -3e9, -7.9}, {2147483520, -2147483648LL, -7}},
      {at::kDouble, INT_32, {3e9, -3e9, 2147483647.0}, {2147483647, -2147483648LL, 2147483647}},
      {at::kFloat, INT_64, {1e19, -1e19}, {9223371487098961920LL, INT64_MIN}},
      {at::kDouble, INT_64, {1e19, -1e19}, {9223372036854774784LL, INT64_MIN}},
      {at::kFloat, SHORT, {70000.0, -1.0}, {65535, 0}},
  };
  for (const auto& c : cases) {
    // Values are built as double and then cast to the source type, so half inputs are rounded
    // before the conversion under test.
    const KestoTensor in(at::tensor(c.in, at::kDouble).to(c.source), W, R, UNKNOWN_VALUE_RANGE);
    const KestoTensor out = toType(in, c.target);
    EXPECT_EQ(out.get_type(), c.target);
    // A plain .to(kLong) would read SHORT's 16-bit storage as signed, turning 65535 into -1, so
    // SHORT goes through castElements instead.
    const at::Tensor wide = c.target == SHORT ? castElements(out.tensor, INT_64) : out.tensor.to(at::kLong);
    const std::vector<int64_t> got(wide.data_ptr<int64_t>(), wide.data_ptr<int64_t>() + wide.numel());
    EXPECT_EQ(got, c.out) << at::toString(c.source) << " -> " << dataTypeName(c.target);
  }
}

}  // namespace
}  // namespace kesto::ml_core
