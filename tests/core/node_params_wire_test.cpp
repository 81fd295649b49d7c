// The byte strings node parameters take on the wire, and the reading rules
// both engine libraries rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "schema_text.h"
#include "source/computation_graph/schema/full/generated/all_proto.pb.h"

namespace {

namespace n = model_graph_nodes;
using google::protobuf::Message;
using kesto::test::from_hex;
using kesto::test::to_hex;

// Makes id refer to node number with is_set true; in most cases below a referenced input is built
// this way, so it encodes both id and is_set.
void node(model_graph::NodeId* id, int number) {
  id->set_id(number);
  id->set_is_set(true);
}

// One wire case: what labels failures, build makes the filled message, and expected is its exact
// serialization in the text form that to_hex produces and from_hex reads.
struct Case {
  const char* what;
  std::function<std::unique_ptr<Message>()> build;
  const char* expected;
};

// Builds a T, lets fill set it up, and returns it as a plain Message so that cases of different
// types fit in one vector.
template <class T>
std::unique_ptr<Message> make(std::function<void(T&)> fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

// Turns a braced statement block into a builder for n::T, with m naming the message. The body must
// not contain a comma outside parentheses, or the preprocessor splits it into extra macro
// arguments; the for loops below are fine because their commas sit inside the for's parentheses.
#define MSG(T, body) [] { return make<n::T>([](n::T & m) body); }

// The bytes of a message whose only content is field 1 holding node(..., 5): tag 0x0A (field 1
// times 8, plus wire type 2), length 4, then id 5 and is_set 1. Any case whose other fields stay
// at their defaults encodes the same way, for example GEOp with val 0.0.
const char* const kSin5 = "0A 04 08 05 10 01";

// Proto3 writes no scalar field that holds its default, so the zero cases expect empty bytes. A
// message field reached through mutable_ is written even when empty (as a tag and a zero length),
// and negative int32 values are sign-extended to ten-byte varints.
std::vector<Case> wire_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  (void)nan;
  return {
      // Value and creation nodes.
      {"NoneOp", MSG(NoneOp, {}), ""},
      {"FromIntOp 0", MSG(FromIntOp, { m.set_val(0); }), ""},
      {"FromNumberOp 0.0 on CPU", MSG(FromNumberOp, { m.set_number(0.0); }), ""},
      {"FromIntListOp empty", MSG(FromIntListOp, {}), ""},
      {"ArangeOp", MSG(ArangeOp, {
         m.set_range_end(10);
         m.set_device(basic_types::MPS);
         m.set_data_type(basic_types::FLOAT_32);
       }),
       "18 0A 28 02 38 01"},
      {"FromIntOp -1", MSG(FromIntOp, { m.set_val(-1); }), "08 FF FF FF FF FF FF FF FF FF 01"},
      {"FromIntListOp {1,-1}", MSG(FromIntListOp, {
         m.add_int_list(1);
         m.add_int_list(-1);
       }),
       "0A 0B 01 FF FF FF FF FF FF FF FF FF 01"},
      {"ZerosOp", MSG(ZerosOp, {
         for (int s : {1, 3, 4, 4}) m.add_sizes(s);
         m.set_order(basic_types::BCHW);
         m.set_data_type(basic_types::FLOAT_32);
       }),
       "0A 04 01 03 04 04 18 01 38 01"},
      {"RandOp seed 42", MSG(RandOp, {
         m.add_sizes(2);
         m.set_seed(42);
       }),
       "0A 01 02 58 2A"},
      {"RandOp seed 0", MSG(RandOp, { m.add_sizes(2); }), "0A 01 02"},
      {"FromNumberOp 2.5 MPS", MSG(FromNumberOp, {
         m.set_number(2.5);
         m.set_device(basic_types::MPS);
       }),
       "09 00 00 00 00 00 00 04 40 18 02"},
      {"FromSimpleValueOp true", MSG(FromSimpleValueOp, { m.set_value_bool(true); }), "08 01"},
      {"FromSimpleValueOp 5", MSG(FromSimpleValueOp, { m.set_value_int(5); }), "18 05"},
      {"FromSimpleValueOp 1.5f", MSG(FromSimpleValueOp, { m.set_value_float(1.5f); }), "2D 00 00 C0 3F"},
      {"FromSimpleValueOp 0.25", MSG(FromSimpleValueOp, { m.set_value_double(0.25); }),
       "39 00 00 00 00 00 00 D0 3F"},
      {"FromSimpleValueOp false", MSG(FromSimpleValueOp, { m.set_value_bool(false); }), ""},
      // -0.0 keeps its sign on the wire.
      {"FromSimpleValueOp -0.0f", MSG(FromSimpleValueOp, { m.set_value_float(-0.0f); }), "2D 00 00 00 80"},
      {"FromTextOp abc", MSG(FromTextOp, { m.set_text("abc"); }), "0A 03 61 62 63"},
      {"FromTextOp empty", MSG(FromTextOp, { m.set_text(""); }), ""},
      {"FromCVMatOp 1x1x3", MSG(FromCVMatOp, {
         auto* mat = m.mutable_cv_mat();
         mat->set_elemsize(3);
         mat->set_cols(1);
         mat->set_rows(1);
         mat->set_elemtype(16);
         mat->set_data(std::string("\x01\x02\x03", 3));
       }),
       "0A 0D 08 03 10 01 18 01 20 10 2A 03 01 02 03"},
      {"FromCVMatOp 2x1x1", MSG(FromCVMatOp, {
         auto* mat = m.mutable_cv_mat();
         mat->set_elemsize(1);
         mat->set_cols(1);
         mat->set_rows(2);
         mat->set_data(std::string("\x07\x09", 2));
       }),
       "0A 0A 08 01 10 01 18 02 2A 02 07 09"},
      {"FromCVMatOp empty", MSG(FromCVMatOp, { m.mutable_cv_mat(); }), "0A 00"},

      // Inference node.
      {"InferenceOp", MSG(InferenceOp, {
         m.set_model_ident("m");
         m.set_model_bytes(std::string("\x01\x02\x03", 3));
         m.add_inputs()->set_id(4);
         m.add_inputs()->set_id(7);
         m.mutable_inference_args()->mutable_inference_args();
         m.set_method("forward");
       }),
       "0A 01 6D 1A 03 01 02 03 2A 02 08 04 2A 02 08 07 3A 02 0A 00 5A 07 66 6F 72 77 61 72 64"},
      {"InferenceOp input 0", MSG(InferenceOp, { m.add_inputs()->set_id(0); }), "2A 00"},
      {"InferenceOp return -1", MSG(InferenceOp, { m.set_return_index(-1); }), "48 FF FF FF FF FF FF FF FF FF 01"},
      {"InferenceOp return 2", MSG(InferenceOp, { m.set_return_index(2); }), "48 02"},

      // Single-input arithmetic and comparison.
      {"SinOp", MSG(SinOp, { node(m.mutable_input(), 5); }), kSin5},
      {"SinOp without input", MSG(SinOp, { m.mutable_input(); }), "0A 00"},
      {"LEOp 0.5", MSG(LEOp, {
         node(m.mutable_input(), 5);
         m.set_val(0.5);
       }),
       "0A 04 08 05 10 01 19 00 00 00 00 00 00 E0 3F"},
      {"GEOp 0.0", MSG(GEOp, {
         node(m.mutable_input(), 5);
         m.set_val(0.0);
       }),
       kSin5},
      {"ClampOp 0..1", MSG(ClampOp, {
         node(m.mutable_input(), 5);
         m.set_max(1.0);
       }),
       "0A 04 08 05 10 01 29 00 00 00 00 00 00 F0 3F"},
      {"PowOp -0.0", MSG(PowOp, {
         node(m.mutable_input(), 5);
         m.set_exponent(-0.0);
       }),
       "0A 04 08 05 10 01 19 00 00 00 00 00 00 00 80"},
      {"LEOp infinity", MSG(LEOp, {
         node(m.mutable_input(), 5);
         m.set_val(std::numeric_limits<double>::infinity());
       }),
       "0A 04 08 05 10 01 19 00 00 00 00 00 00 F0 7F"},
      {"LEOp NaN", MSG(LEOp, {
         node(m.mutable_input(), 5);
         m.set_val(std::numeric_limits<double>::quiet_NaN());
       }),
       "0A 04 08 05 10 01 19 00 00 00 00 00 00 F8 7F"},

      // Debugging nodes.
      {"SleepAndPassTensor 100", MSG(SleepAndPassTensor, {
         node(m.mutable_input(), 5);
         m.set_milliseconds(100);
       }),
       "0A 04 08 05 10 01 18 64"},
      {"SleepAndPassTensor 300", MSG(SleepAndPassTensor, {
         node(m.mutable_input(), 5);
         m.set_milliseconds(300);
       }),
       "0A 04 08 05 10 01 18 AC 02"},
      {"SleepAndPassTensor 0", MSG(SleepAndPassTensor, { node(m.mutable_input(), 5); }), kSin5},
      {"SleepAndPassTensor -1", MSG(SleepAndPassTensor, {
         node(m.mutable_input(), 5);
         m.set_milliseconds(-1);
       }),
       "0A 04 08 05 10 01 18 FF FF FF FF FF FF FF FF FF 01"},
      {"DebugValueOp", MSG(DebugValueOp, {
         node(m.mutable_op(), 5);
         m.set_string("abc");
       }),
       "0A 04 08 05 10 01 1A 03 61 62 63"},
      {"DebugImageOp", MSG(DebugImageOp, {
         node(m.mutable_op(), 5);
         m.set_string("abc");
       }),
       "0A 04 08 05 10 01 1A 03 61 62 63"},
      {"CrashOp", MSG(CrashOp, { node(m.mutable_op(), 5); }), kSin5},

      // Two-operand arithmetic and reductions.
      {"AddOp tensors", MSG(AddOp, {
         node(m.mutable_input(), 7);
         node(m.mutable_add_p(), 9);
       }),
       "0A 04 08 07 10 01 1A 04 08 09 10 01"},
      {"AddOp double", MSG(AddOp, {
         node(m.mutable_input(), 7);
         m.mutable_add_p();
         m.set_add_d(0.5);
       }),
       "0A 04 08 07 10 01 1A 00 39 00 00 00 00 00 00 E0 3F"},
      {"AddOp double and range", MSG(AddOp, {
         node(m.mutable_input(), 7);
         m.mutable_add_p();
         m.set_add_d(0.5);
         m.set_norm(basic_types::MINUS_ONE_TO_ONE);
       }),
       "0A 04 08 07 10 01 1A 00 39 00 00 00 00 00 00 E0 3F 58 01"},
      {"AddOp int -1", MSG(AddOp, {
         node(m.mutable_input(), 7);
         m.mutable_add_p();
         m.set_add_i(-1);
       }),
       "0A 04 08 07 10 01 1A 00 48 FF FF FF FF FF FF FF FF FF 01"},
      {"MulOp double", MSG(MulOp, {
         node(m.mutable_a(), 4);
         m.mutable_b();
         m.set_b_d(2.0);
       }),
       "0A 04 08 04 10 01 1A 00 29 00 00 00 00 00 00 00 40"},
      {"DivOp -0.0", MSG(DivOp, {
         node(m.mutable_input(), 7);
         m.mutable_divisor_p();
         m.set_divisor_d(-0.0);
       }),
       "0A 04 08 07 10 01 1A 00 39 00 00 00 00 00 00 00 80"},
      {"SubOp operand 0", MSG(SubOp, {
         node(m.mutable_input(), 0);
         m.mutable_sub_p();
       }),
       "0A 02 10 01 1A 00"},
      {"SumOp", MSG(SumOp, {
         node(m.mutable_input(), 3);
         m.add_sizes(1);
         m.add_sizes(-1);
         m.set_keepdim(true);
       }),
       "0A 04 08 03 10 01 1A 0B 01 FF FF FF FF FF FF FF FF FF 01 28 01"},
      {"SumOp no dimensions", MSG(SumOp, { node(m.mutable_input(), 3); }), "0A 04 08 03 10 01"},

      // Drawing.
      {"WriteTextOp", MSG(WriteTextOp, {
         m.set_text("abc");
         m.set_width(640);
         m.set_height(480);
       }),
       "0A 03 61 62 63 18 80 05 28 E0 03"},
      {"DrawPointsOp", MSG(DrawPointsOp, {
         node(m.mutable_input(), 2);
         node(m.mutable_points(), 3);
         m.set_max_w(1.0f);
         m.set_max_h(1.0f);
         m.set_downscale(1);
       }),
       "0A 04 08 02 10 01 1A 04 08 03 10 01 2D 00 00 80 3F 3D 00 00 80 3F 48 01"},
      {"DrawRectanglesOp", MSG(DrawRectanglesOp, {
         node(m.mutable_img(), 2);
         node(m.mutable_bounding_boxes(), 3);
         m.set_r(255);
         m.set_thickness(2);
       }),
       "0A 04 08 02 10 01 1A 04 08 03 10 01 28 FF 01 58 02"},
      {"DrawKeypointsOp", MSG(DrawKeypointsOp, {
         node(m.mutable_img(), 2);
         node(m.mutable_keypoints(), 3);
         m.set_upscale(2);
       }),
       "0A 04 08 02 10 01 1A 04 08 03 10 01 28 02"},

      // Shape and layout.
      {"FlipOp", MSG(FlipOp, {
         node(m.mutable_inputs(), 5);
         m.set_dim(3);
       }),
       "0A 04 08 05 10 01 18 03"},
      {"FlipLROp", MSG(FlipLROp, { node(m.mutable_inputs(), 5); }), kSin5},
      {"MakeTensorListOp", MSG(MakeTensorListOp, { node(m.mutable_inputs(), 5); }), kSin5},
      {"GridSampleOp", MSG(GridSampleOp, {
         node(m.mutable_input(), 5);
         node(m.mutable_grid(), 6);
       }),
       "0A 04 08 05 10 01 1A 04 08 06 10 01"},
      {"PadOp reflect", MSG(PadOp, {
         node(m.mutable_input(), 5);
         for (int s : {1, 1, 2, 2}) m.add_sizes(s);
         m.set_pad_mode(1);
       }),
       "0A 04 08 05 10 01 1A 04 01 01 02 02 28 01"},
      {"ExtendMirrorOp", MSG(ExtendMirrorOp, {
         node(m.mutable_input(), 5);
         m.set_direction(2);
         m.set_width(16);
       }),
       "0A 04 08 05 10 01 18 02 28 10"},
      {"ViewOp", MSG(ViewOp, {
         node(m.mutable_input(), 5);
         for (int s : {1, 3, 256, 256}) m.add_new_sizes(s);
         m.set_order(basic_types::BCHW);
       }),
       "0A 04 08 05 10 01 1A 06 01 03 80 02 80 02 28 01"},
      {"InterpolateOp", MSG(InterpolateOp, {
         node(m.mutable_input(), 5);
         m.set_fac(2.0);
         m.set_interpolation(2);
         m.set_antialias(true);
       }),
       "0A 04 08 05 10 01 19 00 00 00 00 00 00 00 40 28 02 48 01"},
      {"Interpolate2DOp", MSG(Interpolate2DOp, {
         node(m.mutable_input(), 5);
         m.set_height(512);
         m.set_width(768);
         m.set_interpolation(3);
         m.set_antialias(true);
       }),
       "0A 04 08 05 10 01 18 80 04 28 80 06 38 03 58 01"},
      {"CatOp", MSG(CatOp, {
         m.add_inputs()->set_id(5);
         m.add_inputs()->set_id(6);
         m.set_dimension(1);
       }),
       "0A 02 08 05 0A 02 08 06 18 01"},
      {"CatOp BGR", MSG(CatOp, {
         m.add_inputs()->set_id(5);
         m.add_inputs()->set_id(6);
         m.set_dimension(1);
         m.set_color_format(basic_types::BGR);
       }),
       "0A 02 08 05 0A 02 08 06 18 01 28 06"},
      {"CatOp input 0", MSG(CatOp, { m.add_inputs()->set_id(0); }), "0A 00"},

      // Type, device, order, colour and indexing.
      {"ToTypeOp FLOAT_32", MSG(ToTypeOp, {
         node(m.mutable_input(), 5);
         m.set_data_type(basic_types::FLOAT_32);
       }),
       "0A 04 08 05 10 01 18 01"},
      {"ToTypeOp INT_32", MSG(ToTypeOp, {
         node(m.mutable_input(), 5);
         m.set_data_type(basic_types::INT_32);
       }),
       kSin5},
      {"BracketsIndexOp -1", MSG(BracketsIndexOp, {
         node(m.mutable_input(), 5);
         m.set_dimension(-1);
       }),
       "0A 04 08 05 10 01 18 FF FF FF FF FF FF FF FF FF 01"},
      {"PrepareForHostCopyOP", MSG(PrepareForHostCopyOP, {
         node(m.mutable_input(), 4);
         m.set_data_type(basic_types::FLOAT_32);
         m.set_tensor_order(basic_types::BCHW);
       }),
       "0A 04 08 04 10 01 18 01 38 01"},
      {"ToColorOp with norms", MSG(ToColorOp, {
         node(m.mutable_input(), 3);
         m.set_color_format(basic_types::LAB);
         m.mutable_lab_norms()->set_l_norm(100.0);
         m.mutable_lab_norms()->set_l_cent(50.0);
         m.mutable_lab_norms()->set_ab_norm(110.0);
       }),
       "0A 04 08 03 10 01 18 07 2A 1B 09 00 00 00 00 00 00 59 40 11 00 00 00 00 00 00 49 40 19 00 00 00 00 00 80 5B "
       "40"},
      {"ToColorOp default norms", MSG(ToColorOp, {
         node(m.mutable_input(), 3);
         m.set_color_format(basic_types::LAB);
         m.mutable_lab_norms();
       }),
       "0A 04 08 03 10 01 18 07 2A 00"},
      {"IndexOp", MSG(IndexOp, {
         node(m.mutable_input(), 2);
         m.mutable_indices()->add_idxs()->set_type(model_graph::INT);
         auto* slice = m.mutable_indices()->add_idxs();
         slice->set_type(model_graph::SLICE);
         slice->mutable_slice()->set_stop(10);
         slice->mutable_slice()->set_step(1);
         m.set_color_format(basic_types::BGR);
       }),
       "0A 04 08 02 10 01 1A 0E 0A 02 08 01 0A 08 08 02 1A 04 10 0A 18 01 28 06"},
      {"IndexOp no entries", MSG(IndexOp, {
         node(m.mutable_input(), 2);
         m.mutable_indices();
       }),
       "0A 04 08 02 10 01 1A 00"},
      {"IndexPutOp int", MSG(IndexPutOp, {
         node(m.mutable_input(), 2);
         auto* entry = m.mutable_indices()->add_idxs();
         entry->set_type(model_graph::INT);
         entry->set_integer(1);
         m.mutable_val_p();
         m.set_val_i(7);
       }),
       "0A 04 08 02 10 01 1A 06 0A 04 08 01 10 01 2A 00 58 07"},
      {"IndexPutOp node", MSG(IndexPutOp, {
         node(m.mutable_input(), 2);
         auto* entry = m.mutable_indices()->add_idxs();
         entry->set_type(model_graph::NODEOP);
         node(entry->mutable_node_op_to_eval(), 9);
         node(m.mutable_val_p(), 7);
       }),
       "0A 04 08 02 10 01 1A 0A 0A 08 08 03 22 04 08 09 10 01 2A 04 08 07 10 01"},

      // File output.
      {"SaveImageOp", MSG(SaveImageOp, {
         node(m.mutable_input(), 6);
         m.set_filename("out.png");
       }),
       "0A 04 08 06 10 01 1A 07 6F 75 74 2E 70 6E 67"},
      {"SaveLUTCubeOp", MSG(SaveLUTCubeOp, {
         node(m.mutable_input(), 6);
         m.set_path("lut.cube");
         m.set_size(33);
       }),
       "0A 04 08 06 10 01 1A 08 6C 75 74 2E 63 75 62 65 28 21"},
      {"SaveToFileOp", MSG(SaveToFileOp, {
         node(m.mutable_input(), 6);
         m.set_filename("t.bin");
         auto* hash = m.mutable_hash();
         hash->set_a(1);
         hash->set_b(2);
         hash->set_c(3);
         hash->set_d(4);
       }),
       "0A 04 08 06 10 01 1A 05 74 2E 62 69 6E 2A 08 08 01 10 02 18 03 20 04"},
      {"SaveToFileOp empty", MSG(SaveToFileOp, {
         node(m.mutable_input(), 6);
         m.mutable_hash();
       }),
       "0A 04 08 06 10 01 2A 00"},

      // Image filters and value mapping.
      {"NormPredOp input only", MSG(NormPredOp, {
         node(m.mutable_input(), 5);
         m.mutable_from_min_n();
         m.mutable_from_max_n();
         m.mutable_to_min_n();
         m.mutable_to_max_n();
       }),
       "0A 04 08 05 10 01 5A 00 6A 00 7A 00 8A 01 00"},
      {"NormPredOp numbers, -0.0 kept", MSG(NormPredOp, {
         node(m.mutable_input(), 5);
         m.set_from_min_d(-0.0);
         m.set_from_max_d(1.0);
         m.set_to_max_d(1.0);
         m.mutable_from_min_n();
         m.mutable_from_max_n();
         m.mutable_to_min_n();
         m.mutable_to_max_n();
       }),
       "0A 04 08 05 10 01 19 00 00 00 00 00 00 00 80 29 00 00 00 00 00 00 F0 3F 49 00 00 00 00 00 00 F0 3F 5A 00 6A 00 "
       "7A 00 8A 01 00"},
      {"LutCubeOp 0", MSG(LutCubeOp, { m.set_size(0); }), ""},
      {"DilateOp -3", MSG(DilateOp, {
         node(m.mutable_input(), 5);
         m.set_size(-3);
       }),
       "0A 04 08 05 10 01 18 FD FF FF FF FF FF FF FF FF 01"},

      // File and host-memory input.
      {"FromSavedFileOp empty", MSG(FromSavedFileOp, { m.mutable_hash(); }), "1A 00"},
      {"FromRawMemoryFetcherOp CPU", MSG(FromRawMemoryFetcherOp, { m.mutable_memory_fetcher(); }), "0A 00"},

      // Image geometry, features and compositing.
      {"KeypointsOnImageOp", MSG(KeypointsOnImageOp, {
         node(m.mutable_input(), 7);
         m.set_max_matches(500);
       }),
       "0A 04 08 07 10 01 18 F4 03"},
      {"JitterOp", MSG(JitterOp, {
         node(m.mutable_inputs(), 3);
         m.set_rand_0(5);
         m.set_rand_1(7);
         m.set_max_extension(16);
         m.set_padding_mode(1);
         m.set_keep_size(true);
         m.set_interpolation(2);
       }),
       "0A 04 08 03 10 01 18 05 28 07 38 10 48 01 58 01 68 02"},
      {"JitterOp defaults", MSG(JitterOp, {
         node(m.mutable_inputs(), 3);
         m.set_max_extension(16);
       }),
       "0A 04 08 03 10 01 38 10"},
      {"PasteIntoCanvasOP top -5", MSG(PasteIntoCanvasOP, {
         node(m.mutable_input(), 5);
         m.set_top(-5);
       }),
       "0A 04 08 05 10 01 18 FB FF FF FF FF FF FF FF FF 01"},
      {"AlignImagesOp 0.15", MSG(AlignImagesOp, { m.set_percentage_of_matches(0.15f); }), "2D 9A 99 19 3E"},
      {"AlignImagesOp -0.0", MSG(AlignImagesOp, { m.set_percentage_of_matches(-0.0f); }), "2D 00 00 00 80"},
      {"CVMatFromRGBOp r 255", MSG(CVMatFromRGBOp, { m.set_r(255); }), "28 FF 01"},
  };
}

// Each case is written and its hex compared with expected; then expected itself is parsed into a
// fresh instance and written again. Because parsing starts from expected rather than from the
// produced bytes, the reading half still runs when writing differs.
TEST(NodeParamsWire, ExpectedBytesAndBack) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.what);
    auto written = c.build();
    const std::string bytes = written->SerializeAsString();
    EXPECT_EQ(to_hex(bytes), c.expected);
    // New() yields an empty instance of written's concrete type, owned by read.
    std::unique_ptr<Message> read(written->New());
    ASSERT_TRUE(read->ParseFromString(from_hex(c.expected)));
    // Re-serializing must reproduce the same bytes, so reading loses nothing the writer put there.
    EXPECT_EQ(to_hex(read->SerializeAsString()), c.expected);
  }
}

TEST(NodeParamsWire, ReadingRules) {
  {
    // Packed and unpacked elements append in arrival order.
    n::FromIntListOp m;
    // Field 1 arrives as a packed run of three, then as one unpacked varint element, then packed
    // again; all five elements end up in one list.
    ASSERT_TRUE(m.ParseFromString(from_hex("0A 03 01 02 03 08 04 0A 01 05")));
    EXPECT_EQ(std::vector<int64_t>(m.int_list().begin(), m.int_list().end()), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  }
  {
    // An unlisted enumeration value is kept and written back.
    n::FromDeviceOp m;
    // Proto3 enums are open, so a value outside the listed ones is stored as its number instead of
    // being dropped.
    ASSERT_TRUE(m.ParseFromString(from_hex("08 07")));
    EXPECT_EQ(static_cast<int>(m.device()), 7);
    EXPECT_EQ(to_hex(m.SerializeAsString()), "08 07");
  }
  {
    // 2^32 + 1 in a 64-bit code is kept whole.
    n::PadOp m;
    // Tag 0x28 is field 5 as a varint, which is pad_mode; a value of 2^32 + 1 shows that the
    // 64-bit field is not cut to 32 bits.
    ASSERT_TRUE(m.ParseFromString(from_hex("28 81 80 80 80 10")));
    EXPECT_EQ(m.pad_mode(), (int64_t{1} << 32) + 1);
  }
  {
    // Unknown numbers and wrong wire types are carried after the known fields.
    n::AbsOp m;
    // The two-byte tag 98 06 stands for field 99 with varint wire type, a number AbsOp lacks; it
    // is kept and, when written back, placed after the known input field.
    ASSERT_TRUE(m.ParseFromString(from_hex("98 06 01 0A 02 08 05")));
    EXPECT_EQ(m.input().id(), 5);
    EXPECT_EQ(to_hex(m.SerializeAsString()), "0A 02 08 05 98 06 01");
    // ParseFromString clears the message first. Field 1 then arrives as a varint although input is
    // a message, so it goes into the unknown fields and input stays absent.
    ASSERT_TRUE(m.ParseFromString(from_hex("08 05")));
    EXPECT_FALSE(m.has_input());
    EXPECT_EQ(to_hex(m.SerializeAsString()), "08 05");
    n::LEOp le;
    // val is field 3 and a double, but tag 0x18 gives field 3 as a varint, so the pair becomes one
    // unknown field and val keeps its default 0.0.
    ASSERT_TRUE(le.ParseFromString(from_hex("0A 00 18 05")));
    EXPECT_EQ(le.val(), 0.0);
    EXPECT_EQ(le.GetReflection()->GetUnknownFields(le).field_count(), 1);
  }
  {
    // Companions from a foreign writer parse and are written back.
    n::AbsOp m;
    // Tag 0x12 is field 2 with length-delimited wire type, AbsOp's is_input_set companion, so the
    // NodeId lands there and input stays absent.
    ASSERT_TRUE(m.ParseFromString(from_hex("12 04 08 05 10 01")));
    EXPECT_FALSE(m.has_input());
    EXPECT_EQ(m.is_input_set().id(), 5);
    EXPECT_EQ(to_hex(m.SerializeAsString()), "12 04 08 05 10 01");
    n::NormPredOp norm;
    // Field numbers above 15 need two-byte tags: 82 01, 8A 01 and 92 01 are fields 16, 17 and 18,
    // that is is_to_min_n_set, to_max_n and is_to_max_n_set, each present but empty.
    ASSERT_TRUE(norm.ParseFromString(from_hex("82 01 00 8A 01 00 92 01 00")));
    EXPECT_TRUE(norm.has_is_to_min_n_set());
    EXPECT_TRUE(norm.has_to_max_n());
    EXPECT_TRUE(norm.has_is_to_max_n_set());
    // All three numbers are known fields, so nothing ends up among the unknowns.
    EXPECT_EQ(norm.GetReflection()->GetUnknownFields(norm).field_count(), 0);
  }
  {
    // The bytes carry no type: an AbsOp reads as a SinOp with the same input.
    n::AbsOp abs;
    abs.mutable_input()->set_id(5);
    abs.mutable_input()->set_is_set(true);
    n::SinOp sin;
    // Parsing succeeds because AbsOp and SinOp both have a NodeId named input as field 1; the
    // reader must learn the node type from elsewhere.
    ASSERT_TRUE(sin.ParseFromString(abs.SerializeAsString()));
    EXPECT_EQ(sin.input().id(), 5);
    EXPECT_TRUE(sin.input().is_set());
  }
  {
    // Present-but-empty differs from absent for message fields.
    n::SinOp m;
    // A zero-length field 1 still makes input present.
    ASSERT_TRUE(m.ParseFromString(from_hex("0A 00")));
    EXPECT_TRUE(m.has_input());
    // Parsing empty bytes clears the earlier presence, leaving input absent.
    ASSERT_TRUE(m.ParseFromString(""));
    EXPECT_FALSE(m.has_input());
  }
}

TEST(NodeParamsWire, MalformedInputFailsToParse) {
  // Nests 101 start-group tags for field 1 (0x0B) inside each other and closes them with 101
  // end-group tags (0x0C), one level deeper than protobuf's default recursion limit of 100.
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += from_hex("0B");
  for (int i = 0; i < 101; ++i) deep += from_hex("0C");
  struct Parse {
    const char* what;
    std::function<bool()> parse;
    bool ok;
  };
  // Each case expects the whole parse to fail: a length running past the end, a varint longer than
  // ten bytes, field number 0, an end-group tag without a start, the undefined wire types 6 and 7,
  // too deep a nesting, and invalid UTF-8 in string fields. 6A is field 13, payload_folder. The
  // last case succeeds because field 3, model_bytes, is bytes and gets no UTF-8 check.
  const Parse cases[] = {
      {"length past end", [] { return n::SinOp().ParseFromString(from_hex("0A 05 08 05")); }, false},
      {"eleven-byte varint",
       [] { return n::FromIntOp().ParseFromString(from_hex("08 FF FF FF FF FF FF FF FF FF FF 01")); }, false},
      {"field number 0", [] { return n::SinOp().ParseFromString(from_hex("00 01")); }, false},
      {"group end alone", [] { return n::SinOp().ParseFromString(from_hex("0C")); }, false},
      {"wire type 6", [] { return n::SinOp().ParseFromString(from_hex("0E 00")); }, false},
      {"wire type 7", [] { return n::SinOp().ParseFromString(from_hex("0F 00")); }, false},
      {"groups 101 deep", [&] { return n::SinOp().ParseFromString(deep); }, false},
      {"text 0xFF", [] { return n::FromTextOp().ParseFromString(from_hex("0A 01 FF")); }, false},
      {"companion text 0xFF", [] { return n::FromTextOp().ParseFromString(from_hex("12 01 FF")); }, false},
      {"folder 0xFF", [] { return n::InferenceOp().ParseFromString(from_hex("6A 01 FF")); }, false},
      {"model bytes 0xFF", [] { return n::InferenceOp().ParseFromString(from_hex("1A 01 FF")); }, true},
  };
  // Every case runs even after a failure, and its label names the one that failed.
  for (const auto& c : cases) EXPECT_EQ(c.parse(), c.ok) << c.what;
}

TEST(NodeParamsWire, CopyMergeClear) {
  n::AddOp absent;
  // Copying keeps the absence of a message field, and copies presence even when the field is
  // empty.
  EXPECT_FALSE(n::AddOp(absent).has_add_p());
  n::AddOp present;
  present.mutable_add_p();
  EXPECT_TRUE(n::AddOp(present).has_add_p());
  // An empty but present add_p (field 3) still encodes as a tag and a zero length.
  EXPECT_EQ(to_hex(n::AddOp(present).SerializeAsString()), "1A 00");

  n::AddOp self;
  self.set_add_d(2.0);
  // Copying a message onto itself must leave its values as they were.
  self.CopyFrom(self);
  EXPECT_EQ(self.add_d(), 2.0);

  // -0.0 is a value of its own and is merged like any other.
  n::AddOp target;
  target.set_add_f(1.5f);
  n::AddOp source;
  source.set_add_f(-0.0f);
  target.MergeFrom(source);
  // A merge that skipped -0.0 as a default would leave 1.5 in place, and +0.0 would have no sign
  // bit, so signbit shows the negative zero itself was merged.
  EXPECT_TRUE(std::signbit(target.add_f()));
  source.set_add_f(std::numeric_limits<float>::quiet_NaN());
  // NaN also counts as a set value and replaces the earlier -0.0.
  target.MergeFrom(source);
  EXPECT_TRUE(std::isnan(target.add_f()));

  n::AbsOp with_unknown;
  ASSERT_TRUE(with_unknown.ParseFromString(from_hex("98 06 01")));
  // Clear drops the unknown field 99 as well, so nothing is written afterwards.
  with_unknown.Clear();
  EXPECT_EQ(with_unknown.SerializeAsString(), "");
}

}  // namespace
