/*
 * Holds the process's colour-conversion and text-encoding functions in one static FeedServices
 * object and routes the feed's colour and text steps through it. Replacing a member of
 * feed_services() changes what every later feed call uses.
 */
#include "models/full/feed_services.h"

#include <stdexcept>
#include <tuple>

#include "image/full/color_conversion.h"
#include "logsink/logger.h"
#include "text/full/text_encoding.h"

namespace kesto::ml_core {

namespace {
using Logging::logger;
}

// Built on the first call as a function-local static; callers get a reference, so assignments to
// its members last for the whole process.
FeedServices& feed_services() {
  static FeedServices services{
      [](const KestoTensor& t, ColorFormatEnum target, const LAB_NORMS& norms) {
        return convertColorFormat(t, target, norms);
      },
      [](const std::string& text, tokenizer::AVAILABLE_TOKENIZER kind) { return ::encode_text(text, kind); }};
  return services;
}

KestoTensor convertFeedColorFormat(const KestoTensor& t, ColorFormatEnum target, const LAB_NORMS& norms) {
  logger.log(1, "convert color format {} to {}", static_cast<int>(t.get_color_format()), static_cast<int>(target));
  if (target == ARBITRARY_CHANNELS || target == t.get_color_format()) {
    logger.log(1, "return original");
    return t;
  }
  return feed_services().convert_color_format(t, target, norms);
}

KestoTensor encode_feed_text(const std::string& text, tokenizer::AVAILABLE_TOKENIZER kind) {
  return feed_services().encode_text(text, kind);
}

KestoTensor encode_feed_prompt(const std::tuple<tokenizer::AVAILABLE_TOKENIZER, std::string>& prompt) {
  return encode_feed_text(std::get<1>(prompt), std::get<0>(prompt));
}

}  // namespace kesto::ml_core
