#include "components/picture_header/picture_decoder.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
// jpeglib.h wants FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

namespace velm::picture {
namespace {

std::string size_text(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// ---- JPEG --------------------------------------------------------------------------------------

// libjpeg reports through these. An error leaves by longjmp; with whole_data so does a warning
// that means picture data is missing or corrupt (other warnings only inform: an unknown JFIF
// revision, stray bytes before a marker). The progress monitor, called for every row of blocks
// of every scan, stops the decoding at a scan beyond kMaxJpegScans.
struct JpegErrors {
  jpeg_error_mgr mgr;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool whole_data = false;
  bool failed = false;
  bool truncated = false;
  bool too_many_scans = false;
};

JpegErrors* errors_of(j_common_ptr cinfo) { return reinterpret_cast<JpegErrors*>(cinfo->err); }

void jpeg_fail(j_common_ptr cinfo) {
  JpegErrors* e = errors_of(cinfo);
  (*cinfo->err->format_message)(cinfo, e->message);
  e->failed = true;
  std::longjmp(e->jump, 1);
}

void jpeg_message(j_common_ptr cinfo, int level) {
  if (level >= 0 || !errors_of(cinfo)->whole_data) return;  // trace messages; warnings of a lenient read
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:  // "Premature end of JPEG file"
      errors_of(cinfo)->truncated = true;
      jpeg_fail(cinfo);
      break;
    case JWRN_HIT_MARKER:      // "premature end of data segment": a marker inside the data
    case JWRN_MUST_RESYNC:     // a marker where a restart marker belongs
    case JWRN_HUFF_BAD_CODE:   // "bad Huffman code"
    case JWRN_ARITH_BAD_CODE:  // "bad arithmetic code"
      jpeg_fail(cinfo);
      break;
    default:
      break;
  }
}

void jpeg_silent(j_common_ptr) {}

void jpeg_watch_scans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const int scan = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number;
  if (scan <= kMaxJpegScans) return;
  JpegErrors* e = errors_of(cinfo);
  std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
  e->too_many_scans = true;
  e->failed = true;
  std::longjmp(e->jump, 1);
}

// The orientation an Exif segment gives (tag 0x0112 of the first directory), 1 when none.
int exif_orientation(const std::uint8_t* d, std::size_t n) {
  if (n < 6 + 8 || std::memcmp(d, "Exif\0\0", 6) != 0) return 1;
  const std::uint8_t* t = d + 6;
  const std::size_t len = n - 6;
  const bool big = t[0] == 'M' && t[1] == 'M';
  if (!big && !(t[0] == 'I' && t[1] == 'I')) return 1;
  auto u16 = [&](std::size_t at) { return big ? (t[at] << 8) | t[at + 1] : t[at] | (t[at + 1] << 8); };
  auto u32 = [&](std::size_t at) {
    return big ? (std::uint32_t(t[at]) << 24) | (t[at + 1] << 16) | (t[at + 2] << 8) | t[at + 3]
               : std::uint32_t(t[at]) | (t[at + 1] << 8) | (t[at + 2] << 16) | (std::uint32_t(t[at + 3]) << 24);
  };
  const std::uint32_t dir = u32(4);
  if (dir > len - 2) return 1;
  const int entries = u16(dir);
  for (int i = 0; i < entries; ++i) {
    const std::size_t e = dir + 2 + std::size_t(i) * 12;
    if (e + 12 > len) break;
    if (u16(e) == 0x0112 && u16(e + 2) == 3) {
      const int o = u16(e + 8);
      return o >= 1 && o <= 8 ? o : 1;
    }
  }
  return 1;
}

// Turns a decoded picture as an Exif orientation says (2 to 8; 1 is as stored).
cv::Mat oriented(const cv::Mat& img, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(img, out, 1); break;
    case 3: cv::flip(img, out, -1); break;
    case 4: cv::flip(img, out, 0); break;
    case 5: cv::transpose(img, out); break;
    case 6: cv::transpose(img, out), cv::flip(out, out, 1); break;
    case 7: cv::transpose(img, out), cv::flip(out, out, -1); break;
    case 8: cv::transpose(img, out), cv::flip(out, out, 0); break;
    default: return img;
  }
  return out;
}

bool turns_a_quarter(int orientation) { return orientation >= 5 && orientation <= 8; }

// libjpeg's input, read from a file's bytes a piece at a time. At the end of the bytes it says
// so (a premature end) and hands the decoder an end marker, as libjpeg's own sources do.
struct JpegSource {
  jpeg_source_mgr pub;
  const Bytes* bytes = nullptr;
  std::uint64_t at = 0;  // the next byte to fetch
  JOCTET* buffer = nullptr;
  static constexpr std::size_t kPiece = 64 * 1024;
};

void jpeg_source_start(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  std::size_t n = src->bytes->read(src->at, src->buffer, JpegSource::kPiece);
  if (n == 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  } else {
    src->at += n;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  if (count <= 0) return;
  const auto n = static_cast<std::size_t>(count);
  if (n <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
    return;
  }
  src->at += n - src->pub.bytes_in_buffer;  // past the end, the next fill finds nothing
  src->pub.bytes_in_buffer = 0;
}

void jpeg_source_end(j_decompress_ptr) {}

// One JPEG decoding. Kept apart from the C++ objects of its caller: only this struct (reached
// through a pointer) changes between the setjmp and a jump back to it.
struct JpegJob {
  const Bytes* bytes = nullptr;
  JpegSource source;
  int denom = 1;             // decode at 1/denom scale
  bool check_only = false;   // rows are read and dropped
  // Out:
  cv::Mat out;               // BGR, as stored (not yet turned)
  int orientation = 1;
  bool progressive = false;
  bool scans_incomplete = false;  // a progressive file whose scans left coefficients unsent
  bool no_memory = false;
  JpegErrors err;
};

// Every coefficient of every component was sent to its last bit.
bool all_coefficients_sent(j_decompress_ptr cinfo) {
  if (!cinfo->coef_bits) return false;
  for (int c = 0; c < cinfo->num_components; ++c)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (cinfo->coef_bits[c][k] != 0) return false;
  return true;
}

bool run_jpeg(JpegJob* job) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&job->err.mgr);
  job->err.mgr.error_exit = jpeg_fail;
  job->err.mgr.emit_message = jpeg_message;
  job->err.mgr.output_message = jpeg_silent;
  job->err.progress = {};
  job->err.progress.progress_monitor = jpeg_watch_scans;
  if (setjmp(job->err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &job->err.progress;
  job->source.bytes = job->bytes;
  job->source.at = 0;
  job->source.buffer = static_cast<JOCTET*>((*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                                      JPOOL_PERMANENT, JpegSource::kPiece));
  job->source.pub.init_source = jpeg_source_start;
  job->source.pub.fill_input_buffer = jpeg_source_fill;
  job->source.pub.skip_input_data = jpeg_source_skip;
  job->source.pub.resync_to_restart = jpeg_resync_to_restart;
  job->source.pub.term_source = jpeg_source_end;
  job->source.pub.bytes_in_buffer = 0;
  job->source.pub.next_input_byte = nullptr;
  cinfo.src = &job->source.pub;
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      job->orientation = exif_orientation(m->data, m->data_length);
      break;
    }
  job->progressive = cinfo.progressive_mode;
  const bool cmyk = cinfo.num_components == 4;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(job->denom);
  if (job->check_only) cinfo.dct_method = JDCT_IFAST;
  jpeg_start_decompress(&cinfo);
  // A progressive file is taken in whole by now: its scans are all known. Where the data must be
  // whole, one whose scans left coefficients unsent goes no further.
  if (cinfo.progressive_mode && !all_coefficients_sent(&cinfo)) {
    job->scans_incomplete = true;
    if (job->err.whole_data) {
      jpeg_destroy_decompress(&cinfo);
      return true;
    }
  }
  const JDIMENSION w = cinfo.output_width;
  if (!job->check_only) {
    try {
      job->out.create(static_cast<int>(cinfo.output_height), static_cast<int>(w), CV_8UC3);
    } catch (...) {
      job->no_memory = true;
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
  }
  // A row of the decoder's own (freed with it), for CMYK and for rows that are dropped.
  JSAMPARRAY spare = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                               w * static_cast<JDIMENSION>(cinfo.output_components), 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION y = cinfo.output_scanline;
    JSAMPROW row = (cmyk || job->check_only) ? spare[0] : job->out.ptr<JSAMPLE>(static_cast<int>(y));
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (cmyk && !job->check_only) {
      // As OpenCV's decoder turns CMYK (stored inverted, as Adobe writes it) into BGR.
      std::uint8_t* o = job->out.ptr<std::uint8_t>(static_cast<int>(y));
      for (JDIMENSION x = 0; x < w; ++x, o += 3) {
        const int c = row[4 * x], m = row[4 * x + 1], ye = row[4 * x + 2], k = row[4 * x + 3];
        o[0] = static_cast<std::uint8_t>(k - (((255 - ye) * k) >> 8));
        o[1] = static_cast<std::uint8_t>(k - (((255 - m) * k) >> 8));
        o[2] = static_cast<std::uint8_t>(k - (((255 - c) * k) >> 8));
      }
    }
  }
  // Reads on to the end marker (a sequential file's later scans included), not past it.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The scale denominator (1, 2, 4 or 8) at which a picture of `size` still covers `target`.
int reduction_for(cv::Size size, cv::Size target) {
  int d = 1;
  while (d < 8 && (size.width + 2 * d - 1) / (2 * d) >= target.width && (size.height + 2 * d - 1) / (2 * d) >= target.height)
    d *= 2;
  return d;
}

// ---- PNG ---------------------------------------------------------------------------------------

// One PNG decoding through libpng's progressive reader, which is handed the file piece by piece
// and stops being handed anything once the picture's last row has come: compressed data after
// the picture is never inflated.
struct PngJob {
  png_byte piece[64 * 1024];  // the bytes handed to libpng next
  cv::Mat* out = nullptr;     // allocated by the caller at the header's size
  bool interlaced = false;
  bool done = false;
  bool wrong_size = false;
  char message[200] = {};
};

void png_fail(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_info_ready(png_structp png, png_infop info) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
  if (static_cast<int>(w) != job->out->cols || static_cast<int>(h) != job->out->rows) {
    job->wrong_size = true;
    png_error(png, "the picture's size differs from its header's");
  }
  // As OpenCV's decoder reads a PNG for an 8-bit colour picture: high bytes of 16-bit samples,
  // alpha dropped, palettes and low bit depths expanded, grey spread over three channels.
  if (depth == 16) png_set_strip_16(png);
  png_set_strip_alpha(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((type & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (type & PNG_COLOR_MASK_COLOR) png_set_bgr(png);
  else png_set_gray_to_rgb(png);
  job->interlaced = png_set_interlace_handling(png) > 1;
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(w) * 3) {
    job->wrong_size = true;
    png_error(png, "unexpected row size");
  }
}

void png_row_ready(png_structp png, png_bytep row, png_uint_32 y, int pass) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  if (y >= static_cast<png_uint_32>(job->out->rows)) return;
  if (row) png_progressive_combine_row(png, job->out->ptr<png_byte>(static_cast<int>(y)), row);
  // With interlace handling every pass calls for every row, the last pass (index 6) included.
  if (pass == (job->interlaced ? 6 : 0) && y + 1 == static_cast<png_uint_32>(job->out->rows)) job->done = true;
}

// Decodes into `out` (allocated at the header's size). False with `job.message` on failure.
bool run_png(const Bytes& bytes, PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  volatile bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    // Only the chunks that make the picture are read: no text or profile is inflated.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_progressive_read_fn(png, job, png_info_ready, png_row_ready, nullptr);
    for (std::uint64_t at = 0; !job->done;) {
      const std::size_t n = bytes.read(at, job->piece, sizeof job->piece);
      if (n == 0) break;
      png_process_data(png, info, job->piece, n);
      at += n;
    }
    ok = job->done;
    if (!ok) std::snprintf(job->message, sizeof job->message, "the data ends before the picture does");
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// ---- float pictures ----------------------------------------------------------------------------

// Linear light in 0..1 to 8-bit sRGB: a table over 65536 steps (fine enough for 8 bits out).
const std::array<std::uint8_t, 65536>& srgb_table() {
  static const std::array<std::uint8_t, 65536> table = [] {
    std::array<std::uint8_t, 65536> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      const double v = static_cast<double>(i) / 65535.0;
      const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
      t[i] = static_cast<std::uint8_t>(std::lround(std::clamp(s, 0.0, 1.0) * 255.0));
    }
    return t;
  }();
  return table;
}

// A float picture (1, 3 or 4 channels; OpenCV's channel order) as 8-bit BGR: values clipped to
// 0..1 (not-a-number as 0), shown as sRGB.
cv::Mat float_to_bgr(const cv::Mat& f) {
  cv::Mat three;
  if (f.channels() == 1) cv::cvtColor(f, three, cv::COLOR_GRAY2BGR);
  else if (f.channels() == 4) cv::cvtColor(f, three, cv::COLOR_BGRA2BGR);
  else three = f;
  const auto& table = srgb_table();
  cv::Mat out(three.size(), CV_8UC3);
  for (int y = 0; y < three.rows; ++y) {
    const float* s = three.ptr<float>(y);
    std::uint8_t* o = out.ptr<std::uint8_t>(y);
    for (int i = 0; i < three.cols * 3; ++i) {
      const float v = s[i];
      o[i] = v > 0.f ? table[static_cast<std::size_t>(std::min(v, 1.f) * 65535.f + 0.5f)] : 0;  // NaN fails v > 0
    }
  }
  return out;
}

// The picture at `target` when it is larger (area averaging), else as it is.
cv::Mat reduced_to(const cv::Mat& img, cv::Size target) {
  if (img.size() == target || (img.cols <= target.width && img.rows <= target.height)) return img;
  cv::Mat small;
  cv::resize(img, small, target, 0, 0, cv::INTER_AREA);
  return small;
}

// The fitted size of `size` within `box` (unchanged when it fits or there is no box).
cv::Size fitted(cv::Size size, cv::Size box) {
  if (box.width <= 0 || box.height <= 0 || (size.width <= box.width && size.height <= box.height)) return size;
  const double f = std::min(double(box.width) / size.width, double(box.height) / size.height);
  return {std::max(1, int(std::lround(size.width * f))), std::max(1, int(std::lround(size.height * f)))};
}

Decoded refuse(Decoded d, Problem p, std::string why = {}) {
  d.image.release();
  d.problem = p;
  d.why = std::move(why);
  return d;
}

// The bytes to decode: in memory, or in a file (whose path OpenCV's decoders open themselves).
struct Input {
  const Bytes& bytes;
  std::uint64_t size;
  const std::uint8_t* data;  // the bytes in memory, or null
  const std::string* path;   // the file, when they are not
};

// Whether a PNG's chunks, each stepped over by its length, reach an IEND chunk within the file.
bool png_whole(const Bytes& b, std::uint64_t size) {
  std::uint64_t at = 8;
  for (int step = 0; step < 1'000'000 && at + 12 <= size; ++step) {
    std::uint8_t head[8];
    if (b.read(at, head, 8) != 8) return false;
    const std::uint64_t len = (std::uint64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (std::memcmp(head + 4, "IEND", 4) == 0) return true;
    if (len > size - 12 - at) return false;
    at += 12 + len;
  }
  return false;
}

Decoded decode_jpeg(const Input& in, const DecodeRules& rules, Decoded d) {
  auto job = std::make_unique<JpegJob>();
  job->bytes = &in.bytes;
  job->err.whole_data = rules.whole_data;
  // The scale at which the picture still covers its fitted size. Its orientation tag is read in
  // the same run as the data, so the scale must suit the picture as stored and turned a quarter.
  const cv::Size stored(static_cast<int>(d.header.width), static_cast<int>(d.header.height));
  if (rules.fit.width > 0 && rules.fit.height > 0) {
    const cv::Size as_is = fitted(stored, rules.fit), turned = fitted({stored.height, stored.width}, rules.fit);
    job->denom = std::min(reduction_for(stored, as_is), reduction_for(stored, {turned.height, turned.width}));
  }
  if (!run_jpeg(job.get())) {
    if (job->no_memory) return refuse(std::move(d), Problem::undecodable, "out of memory");
    if (job->err.too_many_scans) return refuse(std::move(d), Problem::costly, job->err.message);
    return refuse(std::move(d), job->err.truncated ? Problem::truncated
                                : rules.whole_data ? Problem::damaged
                                                   : Problem::undecodable,
                  job->err.message);
  }
  if (rules.whole_data && job->scans_incomplete)
    return refuse(std::move(d), Problem::truncated, "its progressive scans end before the picture is complete");
  d.original = turns_a_quarter(job->orientation) ? cv::Size(stored.height, stored.width) : stored;
  d.image = oriented(job->out, job->orientation);
  return d;
}

Decoded decode_png(const Input& in, const DecodeRules& rules, Decoded d) {
  if (rules.whole_data && !png_whole(in.bytes, in.size)) return refuse(std::move(d), Problem::truncated);
  cv::Mat out(static_cast<int>(d.header.height), static_cast<int>(d.header.width), CV_8UC3);
  auto job = std::make_unique<PngJob>();
  job->out = &out;
  if (!run_png(in.bytes, job.get()))
    return refuse(std::move(d), job->wrong_size || job->done ? Problem::undecodable : Problem::truncated, job->message);
  d.original = out.size();
  d.image = out;
  return d;
}

Decoded decode_with_opencv(const Input& in, Decoded d) {
  const bool floats = d.header.format == Format::pfm || d.header.format == Format::openexr;
  const int flags = floats ? cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR : cv::IMREAD_COLOR;
  cv::Mat img;
  if (in.data) {
    const cv::Mat bytes(1, static_cast<int>(std::min<std::uint64_t>(in.size, INT32_MAX)), CV_8U,
                        const_cast<std::uint8_t*>(in.data));
    img = cv::imdecode(bytes, flags);
  } else {
    img = cv::imread(*in.path, flags);
  }
  if (img.empty()) return refuse(std::move(d), Problem::undecodable);
  if (floats) {
    if (img.depth() != CV_32F)
      img.convertTo(img, CV_32F, img.depth() == CV_8U ? 1.0 / 255 : img.depth() == CV_16U ? 1.0 / 65535 : 1.0);
    img = float_to_bgr(img);
  }
  // A decoder that turns the picture as its orientation tag says gives it turned a quarter.
  cv::Size original(static_cast<int>(d.header.width), static_cast<int>(d.header.height));
  const bool wide = original.width > original.height, tall = original.width < original.height;
  if ((wide && img.cols < img.rows) || (tall && img.cols > img.rows)) original = cv::Size(original.height, original.width);
  d.original = original;
  d.image = img;
  return d;
}

Decoded decode_input(const Input& in, const DecodeRules& rules) {
  Decoded d;
  try {
    d.header = read_header(in.bytes);
    const Header& h = d.header;
    d.max_pixels = max_pixels_for(h, rules.max_pixels);
    if (h.format == Format::unknown) return refuse(std::move(d), Problem::not_a_picture);
    if (!decodable(h.format) && h.format != Format::dicom) return refuse(std::move(d), Problem::unsupported);
    if (!h.sized()) return refuse(std::move(d), Problem::unsized);
    d.original = cv::Size(static_cast<int>(std::min<std::int64_t>(h.width, INT32_MAX)),
                          static_cast<int>(std::min<std::int64_t>(h.height, INT32_MAX)));
    if (h.pixels() > d.max_pixels) return refuse(std::move(d), Problem::too_large);
    if (!h.costly.empty()) return refuse(std::move(d), Problem::costly, h.costly);
    if (in.size > max_file_bytes(h))
      return refuse(std::move(d), Problem::costly,
                    "a file of " + std::to_string(in.size >> 20) + " MB for a picture of " + size_text(h.width, h.height));
    if (h.format == Format::jpeg) d = decode_jpeg(in, rules, std::move(d));
    else if (h.format == Format::png) d = decode_png(in, rules, std::move(d));
    else d = decode_with_opencv(in, std::move(d));
    if (d.problem != Problem::none) return d;
    // What the decoder made must keep to the bound too (its own reading of the file may differ
    // from the header's); a JPEG decoded at a reduced scale kept to the header's size.
    if (static_cast<std::int64_t>(d.original.width) * d.original.height > d.max_pixels)
      return refuse(std::move(d), Problem::too_large);
    d.image = reduced_to(d.image, fitted(d.original, rules.fit));
    return d;
  } catch (const std::bad_alloc&) {
    return refuse(std::move(d), Problem::undecodable, "out of memory");
  } catch (const cv::Exception& e) {
    return refuse(std::move(d), Problem::undecodable, e.err);
  } catch (const std::exception& e) {
    return refuse(std::move(d), Problem::undecodable, e.what());
  }
}

}  // namespace

Decoded decode(const std::uint8_t* data, std::size_t size, const DecodeRules& rules) {
  const MemoryBytes bytes(data, size);
  return decode_input({bytes, size, data, nullptr}, rules);
}

Decoded decode_file(const std::string& path, const DecodeRules& rules) {
  // Non-blocking, so that a FIFO cannot hold the reader; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    Decoded d;
    d.problem = Problem::not_regular;
    return d;
  }
  const FileBytes bytes(fd);
  Decoded d = decode_input({bytes, static_cast<std::uint64_t>(st.st_size), nullptr, &path}, rules);
  ::close(fd);
  return d;
}

bool png_chunks_whole(const std::uint8_t* data, std::size_t size) { return png_whole(MemoryBytes(data, size), size); }

JpegCheck check_jpeg(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {"no data", true};
  const MemoryBytes bytes(data, size);
  auto job = std::make_unique<JpegJob>();
  job->bytes = &bytes;
  job->denom = 8;
  job->check_only = true;
  job->err.whole_data = true;
  if (!run_jpeg(job.get())) return {job->err.message, job->err.truncated};
  if (job->scans_incomplete) return {"its progressive scans end before the picture is complete", true};
  return {};
}

}  // namespace velm::picture
