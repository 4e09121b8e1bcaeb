// The saved picture inputs of the photo and picture fuzz targets, replayed for what each was made
// to show: JPEG files as cameras and phones write them are taken by the model loader, damaged ones
// are not; a small file claiming hundreds of megapixels is refused by both readers, and so is one
// whose decoding would cost far more than its picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "fuzz/entries.h"

namespace velm::fuzz {
namespace {

namespace fs = std::filesystem;

Outcome run(Outcome (*entry)(const uint8_t*, size_t), const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return entry(b.data(), b.size());
}

TEST(PhotoReplay, SavedPicturesHaveTheirOutcome) {
  const fs::path dir = fs::path(VELM_FUZZ_DIR) / "regressions";
  constexpr auto A = Outcome::Accepted, R = Outcome::Refused;
  struct Case {
    const char* file;
    Outcome photo;
    std::optional<Outcome> picture;  // none: whatever the decoder makes of it
  };
  const Case cases[] = {
      {"jfif_revision_2_01.jpg", A, A},
      {"stray_bytes_before_marker.jpg", A, A},
      {"trailing_data_after_end.jpg", A, A},
      {"truncated.jpg", R, std::nullopt},
      {"truncated_with_end_marker.jpg", R, std::nullopt},
      {"claim_600mp.tif", R, R},
      {"claim_600mp_big_endian.tif", R, R},
      {"claim_600mp_bigtiff.tif", R, R},
      {"claim_268mp.webp", R, R},
      {"claim_600mp.bmp", R, R},
      {"claim_600mp.ppm", R, R},
      {"claim_600mp.pam", R, R},
      {"claim_600mp.pfm", R, R},
      {"claim_600mp.ras", R, R},
      {"claim_600mp.hdr", R, R},
      {"claim_600mp.j2k", R, R},
      {"claim_600mp.jp2", R, R},
      {"claim_600mp.exr", R, R},
      // Found by the fuzzer: an attribute whose size (1.7 GiB) the decoder's library allocated.
      {"exr_attribute_of_1_7_gib.exr", R, R},
      // Found by the fuzzer: sides of 2^32 - 1 whose pixel count overflowed 64 bits.
      {"pnm_sides_beyond_32_bits.ppm", R, R},
      {"j2k_sides_beyond_32_bits.j2k", R, R},
      // Found by the fuzzer: a '#' right after a number, which the header reader took for a
      // comment (666x3) and the decoder did not (666x666666, 1.3 GB).
      {"pnm_hash_right_after_a_number.ppm", R, R},
      // Honest headers whose decoding cost far more than the picture: a tile far larger than it, a
      // thousand empty scans, an attribute the library read past (and allocated 1.25 GB for); a
      // zlib stream that runs on after the rows is read only up to them.
      {"tiff_tile_16384x16368_for_64x64.tif", R, R},
      {"jpeg_1000_empty_scans.jpg", R, R},
      {"exr_display_window_of_0_bytes.exr", R, R},
      {"png_zlib_runs_on_16_mib.png", A, A},
      // Data that ends early: refused as a model, shown as a picture.
      {"jpeg_progressive_cut_after_2_scans.jpg", R, A},
      // Formats the decoder does not read.
      {"gif89a.gif", R, R},
      {"heic_brand.heic", R, R},
      // What tools put beside the picture: an orientation (PNG eXIf before or after the data, WebP
      // EXIF), XMP (a PNG chunk, extended XMP in JPEG segments), later TIFF pages; a progressive
      // script that leaves every last bit out by design is whole, a file that ends after 2 of its
      // 10 scans is not.
      {"png_exif_orientation_6.png", A, A},
      {"png_exif_after_the_data.png", A, A},
      {"webp_exif_orientation_6.webp", A, A},
      {"png_xmp_chunk.png", A, A},
      {"jpeg_extended_xmp.jpg", A, A},
      {"jpeg_script_ending_at_al_1.jpg", A, A},
      {"jpeg_progressive_cut_after_2_scans_file_ends.jpg", R, A},
      {"tiff_three_pages.tif", A, A},
      // PAM files of every kind, decoded by the program's own reader; one whose data ends early.
      {"pam_rgb.pam", A, A},
      {"pam_rgb_alpha.pam", A, A},
      {"pam_maxval_1000.pam", A, A},
      {"pam_blackandwhite.pam", A, A},
      {"pam_data_ends_early.pam", R, R},
      // PAM files whose samples are not grey or RGB (CMYK, a type of some program's own, a type
      // whose depth is not its own) are refused; grey with alpha, and RGB with alpha without a
      // tuple type, are read.
      {"pam_cmyk.pam", R, R},
      {"pam_unknown_tuple_type.pam", R, R},
      {"pam_grayscale_with_depth_3.pam", R, R},
      {"pam_grayscale_alpha.pam", A, A},
      {"pam_depth_4_without_tuple_type.pam", A, A},
      // PGM and PPM files, in bytes and as text, of MAXVAL other than 255, now read by the
      // program's own reader; one whose data ends early, one with a sample that is not a number,
      // one whose MAXVAL is beyond 16 bits.
      {"ppm_maxval_1.ppm", A, A},
      {"pgm_maxval_15.pgm", A, A},
      {"ppm_maxval_1000.ppm", A, A},
      {"pgm_maxval_65535.pgm", A, A},
      {"ppm_text_maxval_1000.ppm", A, A},
      {"pgm_text_maxval_15.pgm", A, A},
      {"ppm_data_ends_early.ppm", R, R},
      {"ppm_text_sample_not_a_number.ppm", R, R},
      {"pgm_maxval_70000.pgm", R, R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(fs::exists(dir / c.file)) << "missing from fuzz/regressions (fuzz/make_picture_inputs.py writes it)";
    EXPECT_EQ(run(decode_photo, dir / c.file), c.photo);
    if (c.picture) {
      EXPECT_EQ(run(read_picture_file, dir / c.file), *c.picture);
    }
  }
}

}  // namespace
}  // namespace velm::fuzz
