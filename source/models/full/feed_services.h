// Steps of the model feed that other parts of the engine supply: the colour
// conversion of image tensors and the text encoders. Each is one replaceable
// function, so the feed does not depend on where they are built; tests
// replace them too. A step that is not supplied fails clearly when a feed
// needs it; the text encoder is the engine's (text/full/text_encoding.h).
#pragma once

#include <functional>
#include <string>
#include <tuple>

#include "ml_core/full/kesto_tensor.h"
#include "ml_core/lab_norms.h"
#include "ml_core/tags.h"
#include "tokenizer/available_tokenizer.h"

namespace kesto::ml_core {

using ColorConversion = std::function<KestoTensor(const KestoTensor&, ColorFormatEnum, const LAB_NORMS&)>;
using TextEncoder = std::function<KestoTensor(const std::string&, tokenizer::AVAILABLE_TOKENIZER)>;

struct FeedServices {
  // Called only when the target differs from the tensor's own format and is
  // not ARBITRARY_CHANNELS.
  ColorConversion convert_color_format;
  TextEncoder encode_text;
};

// The process's services. The colour conversion refuses with "colour
// conversion not available" until the colour kernels are wired in.
FeedServices& feed_services();

// The colour step of the feed: the tensor unchanged ("return original") when
// the target is its own format or ARBITRARY_CHANNELS, else the service.
KestoTensor convertFeedColorFormat(const KestoTensor& t, ColorFormatEnum target, const LAB_NORMS& norms);

KestoTensor encode_feed_text(const std::string& text, tokenizer::AVAILABLE_TOKENIZER kind);
KestoTensor encode_feed_prompt(const std::tuple<tokenizer::AVAILABLE_TOKENIZER, std::string>& prompt);

}  // namespace kesto::ml_core
