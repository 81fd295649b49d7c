// Which constructor each constructor index of every node type stands for,
// and the parameter fields that constructor takes, in argument order. The
// index travels with every node of a serialised graph and picks the
// constructor on the reading side, so this table is part of the wire format:
// every registered node class must declare its constructors exactly so.
// Types in the order of the parameter schema, indexes ascending.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace kesto::testing {

// One row per constructor of a node type: the type name, its constructor index and the parameter
// fields it takes.
struct ConstructorRow {
  // The class name exactly as registered, odd spellings included, such as "PasteIntoCanvasOP" and
  // "PrepareForHostCopyOP".
  const char* type;
  // In the table, each type's indexes start at 0 and run without gaps in adjacent rows, e.g.
  // NormPredOp 0 to 4; rows with the same field count, such as AddOp 1 and 2, differ only in a
  // field's name.
  int index;
  // Empty for a constructor that takes no parameters, as NoneOp's.
  const char* fields;  // blank-separated

  // Splits on whitespace with >>, so runs of blanks collapse; "input add_d norm" gives {"input",
  // "add_d", "norm"}, and an empty string gives an empty list.
  std::vector<std::string> field_list() const {
    std::vector<std::string> list;
    std::istringstream words(fields);
    for (std::string word; words >> word;) list.push_back(word);
    return list;
  }
};

// clang-format off
inline const ConstructorRow kConstructorIndexTable[] = {
    {"ArangeOp", 0, "range_begin range_end device data_type"},
    {"FromCVMatOp", 0, "cv_mat"},
    {"MakeDivByNumberOp", 0, "input number"},
    {"FromDeviceOp", 0, "device"},
    {"GridSampleOp", 0, "input grid"},
    {"VectorBlurForward", 0, "img vectors samples upres count_fac filter_percentage"},
    {"FromTextOp", 0, "text"},
    {"FromImageFileOp", 0, "path"},
    {"FromIntListOp", 0, "int_list"},
    {"NoneOp", 0, ""},
    {"FromIntOp", 0, "val"},
    {"OnesOp", 0, "tensor tensor_order device dtype color_format"},
    {"CheckerboardOp", 0, "width height device data_type"},
    {"FromNumberOp", 0, "number device"},
    {"Smooth1D2ChannelsOp", 0, "input width"},
    {"FromSimpleValueOp", 0, "value_bool"},
    {"FromSimpleValueOp", 1, "value_int"},
    {"FromSimpleValueOp", 2, "value_float"},
    {"FromSimpleValueOp", 3, "value_double"},
    {"LutCubeOp", 0, "size"},
    {"KeypointsOnImageOp", 0, "input max_matches"},
    {"FromRawMemoryOp", 0, "memory_object"},
    {"PasteIntoCanvasOP", 0, "input top left bottom right canvas_width canvas_height"},
    {"PrepareForHostCopyOP", 0, "input data_type color_format tensor_order norm device"},
    {"CVMatFromRGBOp", 0, "width height r g b"},
    {"AlignImagesOp", 0, "to_warp ref percentage_of_matches max_matches min_matches"},
    {"ExtendMirrorOp", 0, "input direction width"},
    {"ExtendRepeatOp", 0, "input direction width"},
    {"NormPredOp", 0, "input"},
    {"NormPredOp", 1, "input from_min_d from_max_d to_min_d to_max_d"},
    {"NormPredOp", 2, "input from_min_n from_max_n to_min_n to_max_n"},
    {"NormPredOp", 3, "input from_min_n from_max_n to_min_d to_max_d"},
    {"NormPredOp", 4, "input from_min_d from_max_d to_min_n to_max_n"},
    {"PadOp", 0, "input sizes pad_mode"},
    {"BracketsIndexOp", 0, "input dimension"},
    {"ZerosOp", 0, "sizes order device data_type color_format"},
    {"ViewOp", 0, "input new_sizes order color_format"},
    {"MakeTensorListOp", 0, "inputs"},
    {"DejitterOp", 0, "inputs rand_0 rand_1 max_extension"},
    {"JitterOp", 0, "inputs rand_0 rand_1 max_extension padding_mode keep_size interpolation"},
    {"FlipLROp", 0, "inputs"},
    {"FlipOp", 0, "inputs dim"},
    {"TriangulatePointsOp", 0, "points"},
    {"RemoveBorderPointsOp", 0, "input_0 input_1 max_w max_h border"},
    {"SinOp", 0, "input"},
    {"LEOp", 0, "input val"},
    {"GEOp", 0, "input val"},
    {"ClampOp", 0, "input min max"},
    {"PowOp", 0, "input exponent"},
    {"NormalizeMinusOneOneOp", 0, "input"},
    {"NormalizeImagenetOp", 0, "input"},
    {"NormOp", 0, "input"},
    {"MaxOp", 0, "input"},
    {"UnpremulOp", 0, "input"},
    {"MinOp", 0, "input"},
    {"ContiguousOp", 0, "input"},
    {"CloneOp", 0, "input"},
    {"OneMinusOp", 0, "input"},
    {"AbsOp", 0, "input"},
    {"MeanOp", 0, "input"},
    {"FromSavedFileOp", 0, "file_name hash"},
    {"SaveLUTCubeOp", 0, "input path size"},
    {"SaveToFileOp", 0, "input filename hash"},
    {"MaxInTensorsOp", 0, "input_0 input_1"},
    {"FModOp", 0, "input_0 mod"},
    {"ExpandOneDimNeighboursOp", 0, "input size"},
    {"SumOp", 0, "input sizes keepdim"},
    {"WriteTextOp", 0, "text width height"},
    {"DrawPointsOp", 0, "input points max_w max_h downscale"},
    {"EnsureOrderOp", 0, "input order"},
    {"ToTypeOp", 0, "input data_type"},
    {"ToDeviceOp", 0, "input device"},
    {"ToValueRangeOp", 0, "input range"},
    {"InterpolateOp", 0, "input fac interpolation align_corners antialias"},
    {"RepeatOp", 0, "input sizes color_format"},
    {"Interpolate2DOp", 0, "input height width interpolation align_corners antialias"},
    {"FromRawMemoryFetcherOp", 0, "memory_fetcher device"},
    {"InferenceOp", 0, "model_bytes inputs inference_args return_index payload_folder"},
    {"CatOp", 0, "inputs dimension color_format"},
    {"CatOp", 1, "inputs dimension"},
    {"IndexPutOp", 0, "input indices val_p"},
    {"IndexPutOp", 1, "input indices val_d"},
    {"IndexPutOp", 2, "input indices val_f"},
    {"IndexPutOp", 3, "input indices val_i"},
    {"IndexOp", 0, "input indices"},
    {"IndexOp", 1, "input indices color_format"},
    {"ToColorOp", 0, "input color_format"},
    {"ToColorOp", 1, "input color_format lab_norms"},
    {"SubOp", 0, "input sub_p"},
    {"SubOp", 1, "input sub_f"},
    {"SubOp", 2, "input sub_d"},
    {"SubOp", 3, "input sub_i"},
    {"AddOp", 0, "input add_p"},
    {"AddOp", 1, "input add_f"},
    {"AddOp", 2, "input add_d"},
    {"AddOp", 3, "input add_i"},
    {"AddOp", 4, "input add_d norm"},
    {"DivOp", 0, "input divisor_p"},
    {"DivOp", 1, "input divisor_f"},
    {"DivOp", 2, "input divisor_d"},
    {"MulOp", 0, "a b"},
    {"MulOp", 1, "a b_d"},
    {"RandOp", 0, "sizes order device data_type color_format seed"},
    {"ColorizeOp", 0, "img cv_color_map"},
    {"DrawRectanglesOp", 0, "img bounding_boxes r g b thickness"},
    {"SaveImageOp", 0, "input filename"},
    {"SleepAndPassTensor", 0, "input milliseconds"},
    {"DrawKeypointsOp", 0, "img keypoints upscale"},
    {"DilateOp", 0, "input size"},
    {"GaussianBlurOp", 0, "input size"},
    {"AlphaOverOp", 0, "canvas input_with_alpha"},
    {"DebugValueOp", 0, "op string"},
    {"DebugImageOp", 0, "op string"},
    {"CrashOp", 0, "op"},
};
// clang-format on

}  // namespace kesto::testing
