#include "components/face_engine/image_probe.h"

#include <opencv2/core.hpp>
#include <stdexcept>

#include "components/face_engine/face_model.h"
#include "components/picture_header/picture_decoder.h"

namespace velm::faceeng {
namespace {

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

std::string pixels_text(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// "a JPEG picture", "an OpenEXR picture".
std::string a_picture(const std::string& kind) {
  return (std::string("AEIOU").find(kind.empty() ? 'x' : kind[0]) != std::string::npos ? "an " : "a ") + kind + " picture";
}

}  // namespace

JpegDataCheck check_jpeg_data(const std::vector<std::uint8_t>& bytes) {
  const picture::JpegCheck c = picture::check_jpeg(bytes.data(), bytes.size());
  return {c.problem, c.truncated};
}

ImageProbe probe_image(const std::vector<std::uint8_t>& b) {
  ImageProbe r;
  r.header = picture::read_header(b.data(), b.size());
  if (r.header.format == picture::Format::png) r.complete = picture::png_chunks_whole(b.data(), b.size());
  return r;
}

cv::Mat decode_model_picture(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  // One reading of the bytes: everything the header tells is checked before anything is decoded,
  // so that the decoder never allocates for a picture that is refused; the JPEG data's soundness
  // is checked by the same decoding that makes the picture.
  picture::DecodeRules rules;
  rules.max_pixels = kMaxModelPixels;
  rules.whole_data = true;
  const picture::Decoded d = picture::decode(bytes.data(), bytes.size(), rules);
  const picture::Header& h = d.header;
  const std::string why = d.why.empty() ? std::string() : " (" + d.why + ")";
  switch (d.problem) {
    case picture::Problem::none:
      return d.image;
    case picture::Problem::not_a_picture:
      fail("not an image: " + name);
    case picture::Problem::unsupported:
      fail("unsupported format: " + name + " (" + a_picture(picture::format_name(h.format)) + ")");
    case picture::Problem::unsized:
      fail("not an image: " + name + " (its " + picture::format_name(h.format) + " header gives no picture size)");
    case picture::Problem::too_large: {
      // Formats decoded through a wider picture of their own are held to the same memory.
      const std::int64_t most = d.max_pixels;
      fail(name + " is too large (" + pixels_text(d.original.width, d.original.height) + " pixels; at most " +
           std::to_string(most / 1'000'000) + " megapixels" +
           (most < kMaxModelPixels ? " for " + a_picture(picture::kind_name(h)) : "") + ")");
    }
    case picture::Problem::costly:
    case picture::Problem::unknown_samples:
      fail(name + " is refused" + why);
    case picture::Problem::truncated:
      fail("truncated image: " + name + why);
    case picture::Problem::damaged:
      fail("damaged image: " + name + why);
    case picture::Problem::not_regular:  // only decode_file opens files
    case picture::Problem::undecodable:
      break;
  }
  fail("not an image: " + name);
}

}  // namespace velm::faceeng
