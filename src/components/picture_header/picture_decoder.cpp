#include "components/picture_header/picture_decoder.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>
#include <zlib.h>
// jpeglib.h wants FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

namespace velm::picture {
namespace {

std::string size_text(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

std::string megabytes(std::uint64_t n) { return std::to_string(n >> 20) + " MB"; }

// A file's bytes as a decoder goes through them, a piece at a time. Where the decoder jumps (over
// metadata it does not read) a small piece is fetched, and pieces grow while it reads on in
// order; every byte fetched counts against a budget, so what is stepped over costs next to
// nothing and nothing reads more than the budget allows.
class Pieces {
 public:
  Pieces(const Bytes& b, std::uint64_t budget) : b_(b), budget_(budget), buf_(new std::uint8_t[kLargest]) {}

  // The bytes at hand from `at` on (fetching a piece when there are none): how many, at `*p`. 0 at
  // the end of the file, or when the budget is spent (over_budget() then says so).
  std::size_t at_hand(std::uint64_t at, const std::uint8_t** p) {
    if (at < start_ || at >= start_ + len_) {
      piece_ = len_ > 0 && at == start_ + len_ ? std::min(2 * piece_, kLargest) : kSmallest;
      const std::uint64_t left = budget_ - fetched_;
      if (left == 0) {
        // Whether anything is left to read at all: the end of the file is not the budget's.
        std::uint8_t probe;
        over_ = b_.read(at, &probe, 1) == 1;
        return 0;
      }
      start_ = at;
      len_ = b_.read(at, buf_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(piece_, left)));
      fetched_ += len_;
      if (len_ == 0) return 0;
    }
    *p = buf_.get() + (at - start_);
    return static_cast<std::size_t>(start_ + len_ - at);
  }
  // Copies `n` bytes at `at` into `out`; false when the file (or the budget) ends before them.
  bool copy(std::uint64_t at, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      const std::uint8_t* p = nullptr;
      const std::size_t k = std::min(at_hand(at, &p), n);
      if (k == 0) return false;
      std::memcpy(out, p, k);
      out += k, at += k, n -= k;
    }
    return true;
  }
  bool over_budget() const { return over_; }
  std::uint64_t budget() const { return budget_; }

 private:
  static constexpr std::size_t kSmallest = 4 * 1024, kLargest = 64 * 1024;
  const Bytes& b_;
  std::uint64_t budget_, fetched_ = 0, start_ = 0;
  std::size_t len_ = 0, piece_ = kSmallest;
  bool over_ = false;
  std::unique_ptr<std::uint8_t[]> buf_;
};

// Why a picture's data is refused for its length, where its decoder reads no more than it needs
// (`budget`: what max_data_bytes allows it).
std::string beyond_budget(std::uint64_t budget, const Header& h) {
  return "more than " + megabytes(budget) + " of data for a picture of " + size_text(h.width, h.height);
}

// ---- orientation -------------------------------------------------------------------------------

// The orientation tag (0x0112) of the first directory of Exif data (a TIFF structure, "II" or
// "MM" first; a leading "Exif\0\0", as a JPEG's segment has it, is stepped over); 1 when none.
int exif_orientation(const std::uint8_t* d, std::size_t n) {
  if (n >= 6 && std::memcmp(d, "Exif\0\0", 6) == 0) d += 6, n -= 6;
  if (n < 8) return 1;
  const std::uint8_t* t = d;
  const std::size_t len = n;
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

// The most of an Exif record read for its orientation: a JPEG's segment holds at most 64 KB, and
// the first directory comes first.
constexpr std::size_t kMaxExifBytes = 64 * 1024;

// A WebP's orientation: the EXIF chunk of an extended file (VP8X), found by stepping over the
// chunks before it; 1 when there is none.
int webp_orientation(const Bytes& b) {
  std::uint8_t head[8];
  if (b.read(12, head, 8) != 8 || std::memcmp(head, "VP8X", 4) != 0) return 1;
  std::uint64_t at = 12;
  for (int step = 0; step < 10000; ++step) {
    if (b.read(at, head, 8) != 8) return 1;
    const std::uint64_t len = std::uint64_t(head[4]) | (head[5] << 8) | (head[6] << 16) | (std::uint64_t(head[7]) << 24);
    if (std::memcmp(head, "EXIF", 4) == 0) {
      std::vector<std::uint8_t> exif(static_cast<std::size_t>(std::min<std::uint64_t>(len, kMaxExifBytes)));
      exif.resize(b.read(at + 8, exif.data(), exif.size()));
      return exif_orientation(exif.data(), exif.size());
    }
    at += 8 + len + (len & 1);
  }
  return 1;
}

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
  bool too_costly = false;  // more data read than the picture's bound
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

// libjpeg's input, read from a file's bytes a piece at a time (Pieces: the segments libjpeg
// skips, an XMP packet among them, are jumped over, not read). At the end of the bytes it says so
// (a premature end) and hands the decoder an end marker, as libjpeg's own sources do; past the
// budget of the picture's data it stops the decoding.
struct JpegSource {
  jpeg_source_mgr pub;
  Pieces* pieces = nullptr;
  const Header* header = nullptr;
  std::uint64_t at = 0;  // the next byte to fetch
  JOCTET end_marker[2] = {0xFF, JPEG_EOI};
};

void jpeg_source_start(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  const std::uint8_t* p = nullptr;
  const std::size_t n = src->pieces->at_hand(src->at, &p);
  if (n == 0 && src->pieces->over_budget()) {
    JpegErrors* e = errors_of(reinterpret_cast<j_common_ptr>(cinfo));
    std::snprintf(e->message, sizeof e->message, "%s", beyond_budget(src->pieces->budget(), *src->header).c_str());
    e->too_costly = true;
    e->failed = true;
    std::longjmp(e->jump, 1);
  }
  if (n == 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->pub.next_input_byte = src->end_marker;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  src->at += n;
  src->pub.next_input_byte = p;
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
  Header header;             // the file's header (for the messages)
  std::uint64_t budget = ~std::uint64_t{0};  // the most data read (max_data_bytes)
  JpegSource source;
  int denom = 1;             // decode at 1/denom scale
  bool check_only = false;   // rows are read and dropped
  std::unique_ptr<Pieces> pieces;  // the file's bytes, as libjpeg reads them
  std::vector<std::uint8_t> exif;  // an APP1 segment's bytes, while its orientation is read
  // Out:
  cv::Mat out;               // BGR, as stored (not yet turned)
  int orientation = 1;
  bool exif_seen = false;
  bool progressive = false;
  bool cut_between_scans = false;  // a progressive file that was cut between its scans
  bool no_memory = false;
  JpegErrors err;
};

// The next byte of the input (the source never suspends: at the end it hands out an end marker).
int jpeg_next_byte(j_decompress_ptr cinfo) {
  jpeg_source_mgr* src = cinfo->src;
  if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);
  --src->bytes_in_buffer;
  return *src->next_input_byte++;
}

// APP1 segments: the first Exif one is read for its orientation; the others (XMP, extended XMP,
// however many megabytes) are skipped without being read.
boolean jpeg_read_app1(j_decompress_ptr cinfo) {
  auto* job = static_cast<JpegJob*>(cinfo->client_data);
  const int hi = jpeg_next_byte(cinfo), lo = jpeg_next_byte(cinfo);
  long left = ((hi << 8) | lo) - 2;
  if (left <= 0) return TRUE;
  if (!job->exif_seen && left >= 6) {
    job->exif.resize(6);
    for (int i = 0; i < 6; ++i) job->exif[i] = static_cast<std::uint8_t>(jpeg_next_byte(cinfo));
    left -= 6;
    if (std::memcmp(job->exif.data(), "Exif\0\0", 6) == 0) {
      job->exif_seen = true;
      job->exif.resize(6 + static_cast<std::size_t>(left));
      for (long i = 0; i < left; ++i) job->exif[6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(jpeg_next_byte(cinfo));
      left = 0;
      job->orientation = exif_orientation(job->exif.data(), job->exif.size());
    }
  }
  if (left > 0) (*cinfo->src->skip_input_data)(cinfo, left);
  return TRUE;
}

// Every coefficient of every component was sent to its last bit.
bool all_coefficients_sent(j_decompress_ptr cinfo) {
  if (!cinfo->coef_bits) return false;
  for (int c = 0; c < cinfo->num_components; ++c)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (cinfo->coef_bits[c][k] != 0) return false;
  return true;
}

// Every component's DC was sent, at some precision: all a scan script must send (libjpeg's own
// encoder refuses a script without it; the AC coefficients and the last bits are the script's
// choice).
bool every_dc_sent(j_decompress_ptr cinfo) {
  if (!cinfo->coef_bits) return false;
  for (int c = 0; c < cinfo->num_components; ++c)
    if (cinfo->coef_bits[c][0] < 0) return false;
  return true;
}

// Whether a table for a further scan (DHT, DAC, DQT, DRI) stands after a JPEG's last scan, before
// its end marker. An encoder writes a scan's tables just before that scan, so a file whose script
// ends early by design has none there; a progressive file cut between its scans (its end marker
// added) keeps the tables of the scan that was cut off. False when the markers cannot be walked.
bool tables_after_last_scan(const Bytes& b) {
  Pieces in(b, ~std::uint64_t{0});
  std::uint64_t at = 2;
  bool scanned = false, table = false;
  auto byte = [&](std::uint64_t i) {
    const std::uint8_t* p = nullptr;
    return in.at_hand(i, &p) > 0 ? int{*p} : -1;
  };
  for (int step = 0; step < 100000; ++step) {
    if (byte(at) != 0xFF) return false;
    int code = byte(++at);
    while (code == 0xFF) code = byte(++at);
    if (code < 0) return false;
    ++at;  // past the code
    if (code == JPEG_EOI) return table;
    if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) continue;
    const int hi = byte(at), lo = byte(at + 1);
    if (hi < 0 || lo < 0) return false;
    at += static_cast<std::uint64_t>((hi << 8) | lo);
    if (code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD) table = table || scanned;
    if (code != 0xDA) continue;
    scanned = true;
    table = false;
    // The scan's data, up to the next marker that is neither a stuffed byte nor a restart marker.
    for (;;) {
      const std::uint8_t* p = nullptr;
      const std::size_t n = in.at_hand(at, &p);
      if (n == 0) return false;
      const auto* ff = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, n));
      if (!ff) {
        at += n;
        continue;
      }
      at += static_cast<std::uint64_t>(ff - p);
      const int next = byte(at + 1);
      if (next < 0) return false;
      if (next == 0 || (next >= 0xD0 && next <= 0xD7)) {
        at += 2;
        continue;
      }
      if (next == 0xFF) {  // a fill byte before a marker
        ++at;
        continue;
      }
      break;
    }
  }
  return false;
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
  // Made before the jump point: nothing the jump passes over holds memory of its own.
  job->pieces = std::make_unique<Pieces>(*job->bytes, job->budget);
  job->exif.reserve(0x10000);  // an APP1 segment's most, so that reading one allocates nothing
  if (setjmp(job->err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &job->err.progress;
  cinfo.client_data = job;
  job->source.pieces = job->pieces.get();
  job->source.header = &job->header;
  job->source.at = 0;
  job->source.pub.init_source = jpeg_source_start;
  job->source.pub.fill_input_buffer = jpeg_source_fill;
  job->source.pub.skip_input_data = jpeg_source_skip;
  job->source.pub.resync_to_restart = jpeg_resync_to_restart;
  job->source.pub.term_source = jpeg_source_end;
  job->source.pub.bytes_in_buffer = 0;
  job->source.pub.next_input_byte = nullptr;
  cinfo.src = &job->source.pub;
  jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 1, jpeg_read_app1);
  jpeg_read_header(&cinfo, TRUE);
  job->progressive = cinfo.progressive_mode;
  const bool cmyk = cinfo.num_components == 4;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(job->denom);
  if (job->check_only) cinfo.dct_method = JDCT_IFAST;
  jpeg_start_decompress(&cinfo);
  // A progressive file is taken in whole by now: its scans are all known. Where the data must be
  // whole, one cut between its scans goes no further: a component's DC never came, or a table
  // for a further scan stands before the end marker. A script that sends fewer bits by design
  // (high frequencies never, or the last bit of each coefficient left out) is whole.
  if (job->err.whole_data && cinfo.progressive_mode && !all_coefficients_sent(&cinfo) &&
      (!every_dc_sent(&cinfo) || tables_after_last_scan(*job->bytes))) {
    job->cut_between_scans = true;
    jpeg_destroy_decompress(&cinfo);
    return true;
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

// One PNG decoding through libpng's progressive reader, which is handed the chunks that make the
// picture (IHDR, PLTE, tRNS, IDAT, IEND) piece by piece and nothing once the picture's last row
// has come: compressed data after the picture is never inflated, and the other chunks (text,
// profiles, an XMP packet of any length) are stepped over without being read, but for the
// orientation of an eXIf chunk.
struct PngJob {
  cv::Mat* out = nullptr;     // allocated by the caller at the header's size
  std::unique_ptr<Pieces> pieces;  // the file's bytes, read as the chunks are walked
  std::vector<std::uint8_t> exif;  // an eXIf chunk (type, data, CRC), while it is read
  bool interlaced = false;
  bool done = false;
  bool wrong_size = false;
  bool over_budget = false;   // more data read than the picture's bound, before its last row
  bool exif_seen = false;
  int orientation = 1;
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

bool png_picture_chunk(const std::uint8_t* type) {
  for (const char* t : {"IDAT", "IHDR", "PLTE", "tRNS", "IEND"})
    if (std::memcmp(type, t, 4) == 0) return true;
  return false;
}

std::uint32_t be32(const std::uint8_t* b) {
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// The first eXIf chunk (at `at`, `len` bytes of data): its orientation, when it is whole and its
// CRC sound (libpng drops one that is not).
void png_read_exif(PngJob* job, std::uint64_t at, std::uint64_t len) {
  job->exif_seen = true;
  if (len > kMaxExifBytes) return;
  job->exif.resize(static_cast<std::size_t>(len) + 8);
  if (!job->pieces->copy(at + 4, job->exif.data(), job->exif.size())) return;
  const uLong crc = crc32(0, job->exif.data(), static_cast<uInt>(len + 4));
  if (crc != be32(job->exif.data() + 4 + len)) return;
  job->orientation = exif_orientation(job->exif.data() + 4, static_cast<std::size_t>(len));
}

// Decodes into `out` (allocated at the header's size), reading at most `budget` bytes of the file
// up to the last row. False with `job.message` on failure.
bool run_png(const Bytes& bytes, std::uint64_t budget, PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Made before the jump point: nothing the jump passes over holds memory of its own.
  job->pieces = std::make_unique<Pieces>(bytes, budget);
  job->exif.reserve(kMaxExifBytes + 8);
  Pieces& in = *job->pieces;
  volatile bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_progressive_read_fn(png, job, png_info_ready, png_row_ready, nullptr);
    // Hands libpng `n` bytes from `from` (fewer once the last row has come); false when the file
    // or the budget ends first.
    auto feed = [&](std::uint64_t from, std::uint64_t n) {
      while (n > 0 && !job->done) {
        const std::uint8_t* p = nullptr;
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(in.at_hand(from, &p), n));
        if (k == 0) return false;
        png_process_data(png, info, const_cast<png_bytep>(p), k);
        from += k, n -= k;
      }
      return true;
    };
    bool unknown_critical = false;
    std::uint64_t at = 8;
    std::uint8_t head[8];
    for (bool more = feed(0, 8); more && !job->done; at += 12 + std::uint64_t{be32(head)}) {
      if (!in.copy(at, head, 8)) break;
      const std::uint8_t* type = head + 4;
      if (png_picture_chunk(type)) {
        more = feed(at, 12 + std::uint64_t{be32(head)});
      } else if ((type[0] & 0x20) == 0) {  // a critical chunk libpng does not know: it refuses those
        char name[5];
        for (int i = 0; i < 4; ++i) name[i] = std::isprint(type[i]) ? static_cast<char>(type[i]) : '?';
        name[4] = 0;
        std::snprintf(job->message, sizeof job->message, "%s: unknown critical chunk", name);
        unknown_critical = true;
        break;
      } else if (std::memcmp(type, "eXIf", 4) == 0 && !job->exif_seen) {
        png_read_exif(job, at, be32(head));
      }
    }
    ok = job->done;
    job->over_budget = !ok && in.over_budget();
    if (!ok && !unknown_critical) std::snprintf(job->message, sizeof job->message, "the data ends before the picture does");
    // An eXIf chunk may also follow the picture's data: the chunks after it are walked (not read)
    // up to the end, within the same budget.
    for (int step = 0; ok && !job->exif_seen && step < 10000 && in.copy(at, head, 8); ++step) {
      if (std::memcmp(head + 4, "IEND", 4) == 0) break;
      if (std::memcmp(head + 4, "eXIf", 4) == 0) png_read_exif(job, at, be32(head));
      at += 12 + std::uint64_t{be32(head)};
    }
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

constexpr const char* kCutBetweenScans = "its progressive scans end before the picture is complete";

Decoded decode_jpeg(const Input& in, const DecodeRules& rules, std::uint64_t budget, Decoded d, int& orientation) {
  auto job = std::make_unique<JpegJob>();
  job->bytes = &in.bytes;
  job->header = d.header;
  job->budget = budget;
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
    if (job->err.too_many_scans || job->err.too_costly) return refuse(std::move(d), Problem::costly, job->err.message);
    return refuse(std::move(d), job->err.truncated ? Problem::truncated
                                : rules.whole_data ? Problem::damaged
                                                   : Problem::undecodable,
                  job->err.message);
  }
  if (job->cut_between_scans) return refuse(std::move(d), Problem::truncated, kCutBetweenScans);
  orientation = job->orientation;
  d.original = turns_a_quarter(orientation) ? cv::Size(stored.height, stored.width) : stored;
  d.image = job->out;
  return d;
}

Decoded decode_png(const Input& in, const DecodeRules& rules, std::uint64_t budget, Decoded d, int& orientation) {
  if (rules.whole_data && !png_whole(in.bytes, in.size)) return refuse(std::move(d), Problem::truncated);
  cv::Mat out(static_cast<int>(d.header.height), static_cast<int>(d.header.width), CV_8UC3);
  auto job = std::make_unique<PngJob>();
  job->out = &out;
  if (!run_png(in.bytes, budget, job.get())) {
    if (job->over_budget) return refuse(std::move(d), Problem::costly, beyond_budget(budget, d.header));
    return refuse(std::move(d), job->wrong_size || job->done ? Problem::undecodable : Problem::truncated, job->message);
  }
  orientation = job->orientation;
  d.original = turns_a_quarter(orientation) ? cv::Size(out.rows, out.cols) : out.size();
  d.image = out;
  return d;
}

// Samples from 0..MAXVAL brought to 0..255, a table by sample value: to the nearest level (a half
// up), a full 16-bit range by its high byte, as other 16-bit pictures are read.
std::vector<std::uint8_t> sample_levels(std::int64_t max_sample) {
  const std::size_t top = static_cast<std::size_t>(max_sample);
  std::vector<std::uint8_t> lut(top + 1);
  for (std::size_t v = 0; v <= top; ++v)
    lut[v] = top == 255     ? static_cast<std::uint8_t>(v)
             : top == 65535 ? static_cast<std::uint8_t>(v >> 8)
                            : static_cast<std::uint8_t>((v * 255 + top / 2) / top);
  return lut;
}

// The samples of a PAM, PGM or PPM file into an 8-bit BGR picture, row by row, whatever MAXVAL
// (1 to 65535; a sample over it counts as MAXVAL): in bytes, one a sample or two (big-endian)
// when MAXVAL is over 255, or as text (decimal numbers between blanks; a '#' comment is stepped
// over). `colour`: red, green and blue are a pixel's first three samples; else its first is grey
// (what follows, alpha, is not shown).
Decoded decode_samples(const Input& in, Decoded d, bool text, bool colour) {
  const Header& h = d.header;
  const char* ends_early = "the data ends before the picture does";
  const auto samples = static_cast<std::size_t>(h.samples);
  const std::vector<std::uint8_t> lut = sample_levels(h.max_sample);
  const std::size_t top = lut.size() - 1;
  const std::size_t green = colour ? 1 : 0, blue = colour ? 2 : 0;
  // Whether the file holds the samples at all, before the picture is allocated: in bytes, a row's
  // bytes for each row; as text, a digit and a blank a sample (the last one's blank aside).
  const std::size_t bytes = h.max_sample > 255 ? 2 : 1;
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(h.width) * samples * (text ? 2 : bytes);
  const std::uint64_t held = in.size < h.data_at ? 0 : in.size - h.data_at;
  const bool short_of_data = text ? held + 1 < row_bytes * static_cast<std::uint64_t>(h.height)
                                  : held / static_cast<std::uint64_t>(h.height) < row_bytes;
  if (short_of_data) return refuse(std::move(d), Problem::truncated, ends_early);
  cv::Mat out(static_cast<int>(h.height), static_cast<int>(h.width), CV_8UC3);
  auto put = [&](std::uint8_t* o, auto&& sample) {
    o[0] = lut[std::min<std::size_t>(sample(blue), top)];
    o[1] = lut[std::min<std::size_t>(sample(green), top)];
    o[2] = lut[std::min<std::size_t>(sample(0), top)];
  };
  if (!text) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
    // Plain 8-bit grey, RGB and RGB with alpha, by far the most common, are only put in order.
    const int plain = bytes == 1 && top == 255 && samples == 1 ? cv::COLOR_GRAY2BGR
                      : bytes == 1 && top == 255 && samples == 3 && colour ? cv::COLOR_RGB2BGR
                      : bytes == 1 && top == 255 && samples == 4 && colour ? cv::COLOR_RGBA2BGR
                                                                          : -1;
    for (int y = 0; y < out.rows; ++y) {
      if (in.bytes.read(h.data_at + static_cast<std::uint64_t>(y) * row_bytes, row.data(), row.size()) != row.size())
        return refuse(std::move(d), Problem::truncated, ends_early);
      if (plain >= 0) {
        cv::Mat out_row = out.row(y);
        cv::cvtColor(cv::Mat(1, out.cols, CV_8UC(static_cast<int>(samples)), row.data()), out_row, plain);
        continue;
      }
      std::uint8_t* o = out.ptr<std::uint8_t>(y);
      const std::uint8_t* p = row.data();
      for (int x = 0; x < out.cols; ++x, p += samples * bytes, o += 3)
        put(o, [&](std::size_t i) {
          const std::uint8_t* s = p + i * bytes;
          return bytes == 2 ? (std::size_t{s[0]} << 8) | s[1] : std::size_t{s[0]};
        });
    }
  } else {
    // The whole file is within the data bound (decode_input), so the text costs no more than that.
    Pieces text_bytes(in.bytes, in.size);
    std::uint64_t at = h.data_at;
    auto next = [&]() {
      const std::uint8_t* p = nullptr;
      return text_bytes.at_hand(at, &p) > 0 ? int{*p} : -1;
    };
    std::vector<std::size_t> pixel(samples);
    for (int y = 0; y < out.rows; ++y) {
      std::uint8_t* o = out.ptr<std::uint8_t>(y);
      for (int x = 0; x < out.cols; ++x, o += 3) {
        for (std::size_t i = 0; i < samples; ++i) {
          int c = next();
          while (c >= 0 && (std::isspace(c) || c == '#')) {
            if (c == '#')
              while (c >= 0 && c != '\n' && c != '\r') ++at, c = next();
            else
              ++at, c = next();
          }
          if (c < 0) return refuse(std::move(d), Problem::truncated, ends_early);
          if (!std::isdigit(c))
            return refuse(std::move(d), Problem::undecodable,
                          "a sample that is not a number, at row " + std::to_string(y + 1));
          std::size_t v = 0;
          for (; c >= 0 && std::isdigit(c); ++at, c = next()) v = std::min<std::size_t>(v * 10 + (c - '0'), top + 1);
          pixel[i] = v;
        }
        put(o, [&](std::size_t i) { return pixel[i]; });
      }
    }
  }
  d.original = out.size();
  d.image = out;
  return d;
}

// A tuple type as it may be shown in a message: printable ASCII, the rest as '?'.
std::string shown(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c < ' ' || c > '~') c = '?';
  return out;
}

// Whether a PAM's samples are read here, and how: its tuple type one of netpbm's own with the
// number of samples it has (DEPTH). A PAM that names no tuple type is read by its depth, as
// before: 1 grey, 2 grey and alpha, 3 red, green and blue, 4 those and alpha. Anything else (CMYK,
// a type of some program's own, a type whose depth does not match) is not guessed at: the reason
// comes back, and the picture is refused with it.
std::string pam_samples_unknown(const Header& h, bool& colour) {
  struct Known {
    const char* type;
    int samples;
    bool colour;
  };
  static constexpr Known kKnown[] = {
      {"BLACKANDWHITE", 1, false},       {"GRAYSCALE", 1, false},       {"RGB", 3, true},
      {"BLACKANDWHITE_ALPHA", 2, false}, {"GRAYSCALE_ALPHA", 2, false}, {"RGB_ALPHA", 4, true},
  };
  const std::string samples = std::to_string(h.samples) + (h.samples == 1 ? " sample" : " samples");
  if (h.tuple_type.empty()) {
    if (h.samples <= 4) {
      colour = h.samples >= 3;
      return {};
    }
    return "a PAM of " + samples + " a pixel that does not say what they are (no TUPLTYPE)";
  }
  for (const Known& k : kKnown) {
    if (h.tuple_type != k.type) continue;
    colour = k.colour;
    if (k.samples == h.samples) return {};
    return std::string("its PAM tuple type ") + k.type + " has " + std::to_string(k.samples) +
           (k.samples == 1 ? " sample" : " samples") + " a pixel, but its DEPTH says " + std::to_string(h.samples);
  }
  return "its PAM tuple type " + shown(h.tuple_type) +
         " is not one read here (BLACKANDWHITE, GRAYSCALE or RGB, each also with _ALPHA)";
}

// A PAM, decoded here (OpenCV 4.6's decoder gives an RGB file with its red and blue swapped, swaps
// some pixels of each row of an RGB_ALPHA file, takes a MAXVAL 1 file for packed bits, does not
// scale samples by MAXVAL and reads any tuple type as grey or RGB).
Decoded decode_pam(const Input& in, Decoded d) {
  const Header& h = d.header;
  if (h.samples < 1 || h.max_sample < 1 || h.max_sample > 65535 || h.data_at == 0)
    return refuse(std::move(d), Problem::undecodable, "a PAM header without its depth, its largest value or its end");
  bool colour = false;
  std::string why = pam_samples_unknown(h, colour);
  if (!why.empty()) return refuse(std::move(d), Problem::unknown_samples, std::move(why));
  return decode_samples(in, std::move(d), false, colour);
}

// A PGM or PPM, in bytes (P5, P6) or as text (P2, P3), decoded here: OpenCV 4.6's decoder does not
// scale the bytes' samples by MAXVAL (a P6 of MAXVAL 1000 came out almost black), nor the text's
// when MAXVAL is over 255. PBM (P1, P4) is left to OpenCV's decoder, which reads it right.
Decoded decode_pnm(const Input& in, Decoded d) {
  const Header& h = d.header;
  if (h.max_sample < 1 || h.data_at == 0)
    return refuse(std::move(d), Problem::undecodable, "a PNM header without its largest sample value (MAXVAL)");
  if (h.max_sample > 65535)
    return refuse(std::move(d), Problem::undecodable,
                  "a largest sample value (MAXVAL) of " + std::to_string(h.max_sample) + ", beyond 65535");
  return decode_samples(in, std::move(d), h.pnm_kind <= 3, h.samples == 3);
}

Decoded decode_with_opencv(const Input& in, Decoded d, int& orientation) {
  const Format f = d.header.format;
  const bool floats = f == Format::pfm || f == Format::openexr;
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
  cv::Size original(static_cast<int>(d.header.width), static_cast<int>(d.header.height));
  if (f == Format::webp) {
    // OpenCV's decoder does not follow a WebP's EXIF orientation: it is done here.
    orientation = webp_orientation(in.bytes);
    if (turns_a_quarter(orientation)) original = cv::Size(original.height, original.width);
  } else {
    // A decoder that turns the picture as its orientation tag says gives it turned a quarter.
    const bool wide = original.width > original.height, tall = original.width < original.height;
    if ((wide && img.cols < img.rows) || (tall && img.cols > img.rows)) original = cv::Size(original.height, original.width);
  }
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
    // The picture's data is bounded, not its file: JPEG and PNG are held to the bound as they are
    // read (what they step over does not count); a TIFF's decoder reads its first page; the other
    // decoders take in the whole file.
    const std::uint64_t budget = max_data_bytes(h);
    if (h.format == Format::tiff && h.data_bytes > 0) {
      if (h.data_bytes > budget)
        return refuse(std::move(d), Problem::costly,
                      "a first page of " + megabytes(h.data_bytes) + " for a picture of " + size_text(h.width, h.height));
    } else if (h.format != Format::jpeg && h.format != Format::png && in.size > budget) {
      return refuse(std::move(d), Problem::costly,
                    "a file of " + megabytes(in.size) + " for a picture of " + size_text(h.width, h.height));
    }
    // The picture comes as stored; it is turned as its orientation says once it is fitted, so
    // that a large one is not copied whole to be turned.
    int orientation = 1;
    if (h.format == Format::jpeg) d = decode_jpeg(in, rules, budget, std::move(d), orientation);
    else if (h.format == Format::png) d = decode_png(in, rules, budget, std::move(d), orientation);
    else if (h.format == Format::pam) d = decode_pam(in, std::move(d));
    else if (h.format == Format::pnm && h.pnm_kind != 1 && h.pnm_kind != 4) d = decode_pnm(in, std::move(d));
    else d = decode_with_opencv(in, std::move(d), orientation);
    if (d.problem != Problem::none) return d;
    // What the decoder made must keep to the bound too (its own reading of the file may differ
    // from the header's); a JPEG decoded at a reduced scale kept to the header's size.
    if (static_cast<std::int64_t>(d.original.width) * d.original.height > d.max_pixels)
      return refuse(std::move(d), Problem::too_large);
    const cv::Size fit = fitted(d.original, rules.fit);
    d.image = oriented(reduced_to(d.image, turns_a_quarter(orientation) ? cv::Size(fit.height, fit.width) : fit), orientation);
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
  if (job->cut_between_scans) return {kCutBetweenScans, true};
  return {};
}

}  // namespace velm::picture
