// The picture header reader: the size of every format the decoder opens, read as the decoder
// reads it, without decoding; damaged and hostile headers give no size, in bounded work.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>

#include "components/picture_header/picture_header.h"
#include "support/costly_pictures.h"
#include "support/picture_files.h"

namespace velm::picture {
namespace {

using Data = testing::Bytes;

Header of(const Data& b) { return read_header(b.data(), b.size()); }

std::string write(const QTemporaryDir& dir, const std::string& name, const Data& b) {
  const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return path;
}

// Every format OpenCV writes, written by OpenCV: the header gives the size its decoder decodes.
TEST(PictureHeader, SizesEveryFormatTheDecoderWritesAsTheDecoderDoes) {
  const cv::Size size(77, 41);  // JPEG 2000 wants at least 32 pixels a side
  struct Case {
    const char* ext;
    Format format;
    int type;
  };
  const Case cases[] = {
      {".bmp", Format::bmp, CV_8UC3},       {".jpg", Format::jpeg, CV_8UC3},   {".png", Format::png, CV_8UC3},
      {".webp", Format::webp, CV_8UC3},     {".tiff", Format::tiff, CV_8UC3},  {".pbm", Format::pnm, CV_8UC1},
      {".pgm", Format::pnm, CV_8UC1},       {".ppm", Format::pnm, CV_8UC3},    {".pam", Format::pam, CV_8UC3},
      {".pfm", Format::pfm, CV_32FC3},      {".sr", Format::sun_raster, CV_8UC3}, {".hdr", Format::radiance_hdr, CV_8UC3},
      {".jp2", Format::jpeg2000, CV_8UC3},  {".exr", Format::openexr, CV_32FC3},
  };
  QTemporaryDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    cv::Mat img(size, c.type, cv::Scalar::all(c.type == CV_32FC3 ? 0.4 : 90));
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(c.type == CV_32FC3 ? 1.0 : 255.0));
    std::vector<std::uint8_t> b;
    ASSERT_TRUE(cv::imencode(c.ext, img, b));
    const Header h = of(b);
    EXPECT_EQ(h.format, c.format) << format_name(h.format);
    EXPECT_EQ(h.width, size.width);
    EXPECT_EQ(h.height, size.height);
    EXPECT_EQ(cv::imdecode(b, cv::IMREAD_UNCHANGED).size(), size);
    // From a file, the same.
    const Header f = read_file_header(write(dir, std::string("p") + c.ext, b));
    EXPECT_EQ(f.format, c.format);
    EXPECT_EQ(f.width, size.width);
    EXPECT_EQ(f.height, size.height);
  }
}

// A progressive JPEG is told from a baseline one (its decoding keeps every coefficient).
TEST(PictureHeader, TellsAProgressiveJpeg) {
  cv::Mat img(41, 77, CV_8UC3, cv::Scalar(30, 60, 90));
  for (const bool progressive : {false, true}) {
    std::vector<std::uint8_t> jpg;
    ASSERT_TRUE(cv::imencode(".jpg", img, jpg, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0}));
    const Header h = of(jpg);
    EXPECT_EQ(h.progressive, progressive);
    EXPECT_EQ(h.width, 77);
    EXPECT_EQ(kind_name(h), progressive ? "progressive JPEG" : "JPEG");
  }
  EXPECT_FALSE(of(testing::png_claiming(9, 9)).progressive);
}

// Small hand-made files claiming a huge picture: the claim is read as it stands.
TEST(PictureHeader, ReadsTheSizeAFileClaims) {
  const std::map<std::string, Format> formats = {
      {"tif", Format::tiff},       {"tiff_be", Format::tiff}, {"bigtiff", Format::tiff}, {"webp", Format::webp},
      {"bmp", Format::bmp},        {"ppm", Format::pnm},      {"pam", Format::pam},      {"pfm", Format::pfm},
      {"ras", Format::sun_raster}, {"hdr", Format::radiance_hdr}, {"j2k", Format::jpeg2000}, {"jp2", Format::jpeg2000},
      {"exr", Format::openexr},    {"png", Format::png},      {"jpg", Format::jpeg},
  };
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{30000, 20000}, {1, 1}, {65535, 3}}) {
    for (const testing::ClaimedPicture& p : testing::pictures_claiming(w, h)) {
      SCOPED_TRACE(std::string(p.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      EXPECT_LT(p.bytes.size(), 400u);
      const Header got = of(p.bytes);
      EXPECT_EQ(got.format, formats.at(p.name));
      EXPECT_EQ(got.width, p.width);
      EXPECT_EQ(got.height, p.height);
    }
  }
  // Sides beyond 31 bits (here BigTIFF's 8-byte values) are held at 2^31 - 1, still too large for
  // anyone, so that the pixel count fits.
  Data big = testing::tiff_claiming(1, 1, false, true);
  // The width entry: after the 16-byte header and the 8-byte count; LONG8 of 2^40.
  big[16 + 8 + 2] = 16;
  big[16 + 8 + 12] = 0, big[16 + 8 + 17] = 1;
  const Header h = of(big);
  EXPECT_EQ(h.width, 0x7FFFFFFFll);
  EXPECT_EQ(h.height, 1);
  // The largest claims there are: each side at the most 32 bits hold.
  const Header both = of(testing::tiff_claiming(0xFFFFFFFFu, 0xFFFFFFFFu));
  EXPECT_EQ(both.pixels(), 0x7FFFFFFFll * 0x7FFFFFFFll);
}

// The decoder skips bytes that are not 0xFF before a marker, and fill bytes; so does the reader,
// which therefore finds the frame header where the decoder finds it.
TEST(PictureHeader, WalksJpegMarkersAsTheDecoderDoes) {
  cv::Mat img(41, 77, CV_8UC3, cv::Scalar(30, 60, 90));
  std::vector<std::uint8_t> jpg;
  ASSERT_TRUE(cv::imencode(".jpg", img, jpg));
  Data odd = testing::with_stray_bytes(jpg, 2);
  // Fill bytes and a stuffed zero before the next segments, two stray bytes before the frame header.
  std::size_t sof = 2;
  while (!(odd[sof] == 0xFF && odd[sof + 1] == 0xC0)) ++sof;
  odd.insert(odd.begin() + static_cast<std::ptrdiff_t>(sof), {0x12, 0x34, 0xFF, 0x00, 0xFF, 0xFF});
  const Header h = of(odd);
  EXPECT_EQ(h.format, Format::jpeg);
  EXPECT_EQ(h.width, 77);
  EXPECT_EQ(h.height, 41);
  EXPECT_EQ(cv::imdecode(odd, cv::IMREAD_COLOR).size(), cv::Size(77, 41));
}

// Netpbm and PFM headers with their odd corners, read as the decoder reads them: its size is the
// header's. (A '#' right after a number ends the number and starts no comment: the reader took the
// next number for a comment and read 666x3 where the decoder read 666x666666, found by the fuzzer.)
TEST(PictureHeader, ReadsNetpbmAndPfmNumbersAsTheDecoderDoes) {
  auto file = [](const std::string& head, std::size_t data) {
    Data b;
    testing::put_text(b, head);
    b.resize(b.size() + data, 0x11);
    return b;
  };
  struct Case {
    const char* what;
    Data bytes;
    cv::Size size;
  };
  const Case cases[] = {
      {"blanks", file("P5 3 2 255\n", 6), {3, 2}},
      {"a comment line", file("P5\n# made by hand\n3 2\n255\n", 6), {3, 2}},
      {"a comment after a blank", file("P5\n3 #x\n2 255\n", 6), {3, 2}},
      {"'#' right after a number", file("P5\n3#2\n4\n255\n", 12), {3, 2}},
      {"'#' right after a number, colour", file("P6\n4#\n5\n255\n", 60), {4, 5}},
      {"PFM", file("PF\n3 2\n-1.0\n", 3 * 2 * 12), {3, 2}},
      {"PFM on lines", file("Pf\n3\n2\n-1\n", 3 * 2 * 4), {3, 2}},
      {"PFM width beyond 32 bits", file("PF\n4294967299 2\n-1\n", 3 * 2 * 12), {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Header h = of(c.bytes);
    EXPECT_EQ(cv::Size(int(h.width), int(h.height)), c.size);
    EXPECT_EQ(cv::imdecode(c.bytes, cv::IMREAD_UNCHANGED).size(), c.size);
  }
  // Where the decoder gives up, the reader gives no size.
  for (const char* head : {"PF 3 2\n-1\n", "PF\n 3 2\n-1\n", "PF\n-3 2\n-1\n"})
    EXPECT_FALSE(of(file(head, 96)).sized()) << head;
}

// Damaged headers: the format is known, the size is not (the readers then refuse the file).
TEST(PictureHeader, DamagedHeadersGiveNoSize) {
  auto cut = [](Data b, std::size_t n) {
    b.resize(n);
    return b;
  };
  auto edit = [](Data b, std::size_t at, std::vector<std::uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const Data jpg = testing::jpeg_claiming(640, 480);
  Data dicom(132, 0);
  std::memcpy(&dicom[128], "DICM", 4);
  struct Case {
    const char* name;
    Data bytes;
    Format format;
  };
  const std::vector<Case> cases = {
      {"JPEG: scan before the frame header", edit(jpg, 21, {0xDA}), Format::jpeg},
      {"JPEG: end before the frame header", edit(jpg, 21, {0xD9}), Format::jpeg},
      {"JPEG: segment length 1", edit(jpg, 4, {0, 1}), Format::jpeg},
      {"JPEG: cut in the frame header", cut(jpg, 26), Format::jpeg},
      {"JPEG: height 0", edit(jpg, 25, {0, 0}), Format::jpeg},
      {"PNG: no IHDR first", edit(testing::png_claiming(9, 9), 12, {'I', 'D', 'A', 'T'}), Format::png},
      {"PNG: cut", cut(testing::png_claiming(9, 9), 20), Format::png},
      {"TIFF: directory past the end", edit(testing::tiff_claiming(9, 9), 4, {0xFF, 0xFF, 0, 0}), Format::tiff},
      {"TIFF: width as a rational", edit(testing::tiff_claiming(9, 9), 12, {5}), Format::tiff},
      {"TIFF: no width", edit(testing::tiff_claiming(9, 9), 10, {0x11}), Format::tiff},
      {"BigTIFF: offsets of 4 bytes", edit(testing::tiff_claiming(9, 9, false, true), 4, {4}), Format::tiff},
      {"BMP: header of 20 bytes", edit(testing::bmp_claiming(9, 9), 14, {20}), Format::bmp},
      {"BMP: width 0", edit(testing::bmp_claiming(9, 9), 18, {0}), Format::bmp},
      {"WebP: unknown first chunk", edit(testing::webp_claiming(9, 9), 12, {'V', 'P', '8', 'Z'}), Format::webp},
      {"PNM: no height", {'P', '5', '\n', '1', '2', ' ', 'x', '\n'}, Format::pnm},
      {"PNM: comment to the end", {'P', '5', ' ', '#', '1', '2', ' ', '3'}, Format::pnm},
      {"PAM: no ENDHDR", cut(testing::pam_claiming(9, 9), 30), Format::pam},
      {"Radiance: no blank line", cut(testing::radiance_claiming(9, 9), 33), Format::radiance_hdr},
      {"Radiance: size turned", edit(testing::radiance_claiming(9, 9), 35, {'+', 'X'}), Format::radiance_hdr},
      {"Sun raster: negative height", edit(testing::sun_raster_claiming(9, 9), 8, {0x80}), Format::sun_raster},
      {"J2K: size inside its offset", edit(testing::j2k_claiming(9, 9), 16, {0, 0, 0, 9}), Format::jpeg2000},
      {"JP2: no codestream box", cut(testing::jp2_claiming(9, 9), 62), Format::jpeg2000},
      {"OpenEXR: no data window", cut(testing::exr_claiming(9, 9), 30), Format::openexr},
      // The decoder's library allocates an attribute's size before reading it (found by the fuzzer).
      {"OpenEXR: an attribute larger than the file", edit(testing::exr_claiming(9, 9), 32, {0xF0, 0xFF, 0xFF, 0x6F}),
       Format::openexr},
      {"OpenEXR: an attribute after the data window larger than the file",
       edit(testing::exr_claiming(9, 9), 94, {0, 0, 0, 1}), Format::openexr},
      {"OpenEXR: no end of the header", cut(testing::exr_claiming(9, 9), 114), Format::openexr},
      {"DICOM", dicom, Format::dicom},
  };
  for (const Case& c : cases) {
    const Header h = of(c.bytes);
    EXPECT_EQ(h.format, c.format) << c.name;
    EXPECT_FALSE(h.sized()) << c.name << ": " << h.width << "x" << h.height;
  }
  for (const Data& b : {Data{}, Data{'h', 'e', 'l', 'l', 'o'}, Data{0xFF, 0xD8}, Data{'P', '7'}})
    EXPECT_EQ(of(b).format, Format::unknown);
}

// TIFF: the first directory's tile size and rows per strip are read; a tile far larger than the
// picture (the decoder allocates a whole tile) makes the picture costly, a strip never does (the
// decoder holds strips to the picture's rows).
TEST(PictureHeader, TellsATiffTileFarLargerThanThePicture) {
  struct Case {
    std::uint32_t w, h, tile_w, tile_h;
    bool costly;
  };
  const Case cases[] = {
      {64, 64, 16384, 16368, true}, {64, 64, 1024, 1024, false}, {64, 64, 1040, 16, true},
      {64, 64, 16, 1040, true},     {3000, 2000, 512, 512, false}, {3000, 2000, 4096, 4096, true},
      {3000, 2000, 6000, 4000, false}, {10000, 10000, 10000, 10000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " tile " + std::to_string(c.tile_w) + "x" +
                 std::to_string(c.tile_h));
    const Header h = of(testing::tiff_with_one_tile(c.w, c.h, c.tile_w, c.tile_h, 1, Data(16, 0)));
    EXPECT_EQ(h.width, c.w);
    EXPECT_EQ(h.height, c.h);
    EXPECT_EQ(h.tile_width, c.tile_w);
    EXPECT_EQ(h.tile_height, c.tile_h);
    EXPECT_EQ(!h.costly.empty(), c.costly) << h.costly;
  }
  EXPECT_EQ(of(testing::tiff_with_one_tile(64, 64, 16384, 16368, 1, Data(16, 0))).costly,
            "a TIFF tile of 16384x16368 for a picture of 64x64");
  // Strips: rows per strip as written, however many.
  for (const bool big : {false, true}) {
    Data strips = testing::tiff_claiming(64, 48, big, big);
    const Header h = of(strips);
    EXPECT_EQ(h.rows_per_strip, 48);
    EXPECT_EQ(h.tile_width, 0);
    EXPECT_TRUE(h.costly.empty());
  }
}

// An OpenEXR header of 100x80 with one more attribute: its declared size, and what the bytes that
// follow the size hold.
Data exr_with(const std::string& name, const std::string& type, const Data& value, std::uint32_t declared) {
  Data b = testing::exr_claiming(100, 80);
  b.pop_back();  // the header's end
  testing::put_text(b, name);
  b.push_back(0);
  testing::put_text(b, type);
  b.push_back(0);
  testing::put_le(b, declared, 4);
  b.insert(b.end(), value.begin(), value.end());
  b.push_back(0);
  b.resize(b.size() + 64, 0);  // room for what the library would read past a value
  return b;
}

Data exr_with(const std::string& name, const std::string& type, const Data& value) {
  return exr_with(name, type, value, static_cast<std::uint32_t>(value.size()));
}

// The OpenEXR library reads a value of a fixed-size type whatever size the file declares, a
// channel list, a preview and a string vector as their contents say, and allocates what it reads
// for sizes: an attribute whose declared size is not what the library reads makes the picture
// costly (the library would read on into the next attribute and take what it finds for sizes);
// so do tiles far smaller than the picture (an entry for every tile).
TEST(PictureHeader, AnOpenExrAttributeThatDoesNotReadAsDeclaredMakesThePictureCostly) {
  Data chlist;
  for (const char* c : {"B", "G", "R"}) {
    testing::put_text(chlist, c);
    chlist.push_back(0);
    chlist.insert(chlist.end(), {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  }
  chlist.push_back(0);
  Data preview;
  testing::put_le(preview, 3, 4);
  testing::put_le(preview, 2, 4);
  preview.resize(8 + 3 * 2 * 4, 0x40);
  Data huge_preview;
  testing::put_le(huge_preview, 65535, 4);
  testing::put_le(huge_preview, 65535, 4);
  Data strings;
  for (const char* t : {"left", "right"}) {
    testing::put_le(strings, std::strlen(t), 4);
    testing::put_text(strings, t);
  }
  Data long_string = strings;
  long_string[0] = 0x7F;  // a first string longer than the attribute
  auto tiles = [](std::uint32_t w, std::uint32_t h, std::uint8_t mode) {
    Data t;
    testing::put_le(t, w, 4);
    testing::put_le(t, h, 4);
    t.push_back(mode);
    return t;
  };
  struct Case {
    const char* what;
    Data bytes;
    bool costly;
  };
  const std::vector<Case> cases = {
      {"box2i of 16 bytes", exr_with("box", "box2i", Data(16, 0)), false},
      {"box2i declared empty", exr_with("box", "box2i", {}, 0), true},
      {"box2i declared 20 bytes", exr_with("box", "box2i", Data(20, 0)), true},
      {"float", exr_with("f", "float", Data(4, 0)), false},
      {"float declared 3 bytes", exr_with("f", "float", Data(3, 0)), true},
      {"v2f", exr_with("v", "v2f", Data(8, 0)), false},
      {"m44f declared 16 bytes", exr_with("m", "m44f", Data(16, 0)), true},
      {"a channel list", exr_with("more", "chlist", chlist), false},
      {"a channel list declared longer", exr_with("more", "chlist", testing::with_trailer(chlist, Data(4, 0))), true},
      {"a channel list declared shorter", exr_with("more", "chlist", chlist, static_cast<std::uint32_t>(chlist.size() - 5)), true},
      {"a preview of 3x2", exr_with("preview", "preview", preview), false},
      {"a preview claiming 65535x65535 in 8 bytes", exr_with("preview", "preview", huge_preview), true},
      {"a string vector", exr_with("views", "stringvector", strings), false},
      {"a string vector whose string runs past it", exr_with("views", "stringvector", long_string), true},
      {"a string of any length", exr_with("note", "string", Data(37, 'x')), false},
      {"a type of its own", exr_with("mine", "someType", Data(10, 1)), false},
      {"an ID manifest of 2 bytes", exr_with("ids", "idmanifest", Data(2, 0)), true},
      {"tiles of 32x32", exr_with("tiles", "tiledesc", tiles(32, 32, 0)), false},
      {"tiles of 32x32, both ways smaller", exr_with("tiles", "tiledesc", tiles(32, 32, 2)), false},
      {"tiles of 1x1", exr_with("tiles", "tiledesc", tiles(1, 1, 0)), true},
      {"tiles of 0x8", exr_with("tiles", "tiledesc", tiles(0, 8, 0)), true},
  };
  for (const Case& c : cases) {
    const Header h = of(c.bytes);
    EXPECT_EQ(h.format, Format::openexr) << c.what;
    EXPECT_EQ(h.width, 100) << c.what;
    EXPECT_EQ(h.height, 80) << c.what;
    EXPECT_EQ(!h.costly.empty(), c.costly) << c.what << ": " << h.costly;
  }
  EXPECT_EQ(of(exr_with("displayWindow", "box2i", {}, 0)).costly,
            "its OpenEXR attribute \"displayWindow\" (box2i) declares 0 bytes, which its type does not hold");
}

// Only regular files are read; a FIFO nobody writes to does not hold the reader.
TEST(PictureHeader, ReadsRegularFilesOnly) {
  QTemporaryDir dir;
  const std::string fifo = dir.filePath("pic.png").toStdString();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file_header(fifo).format, Format::unknown);
  EXPECT_EQ(read_file_header(dir.path().toStdString()).format, Format::unknown);
  EXPECT_EQ(read_file_header(dir.filePath("missing.png").toStdString()).format, Format::unknown);
  EXPECT_EQ(read_file_header("/dev/zero").format, Format::unknown);
  const Header h = read_file_header(write(dir, "p.bmp", testing::bmp_claiming(12, 34)));
  EXPECT_EQ(h.format, Format::bmp);
  EXPECT_EQ(h.width, 12);
  EXPECT_EQ(h.height, 34);
}

// A file of a gigabyte, made up as it is read, whose header never ends (segment after segment,
// comment after comment, box after box): the reader gives up within a megabyte.
class EndlessFile final : public Bytes {
 public:
  EndlessFile(Data head, std::function<std::uint8_t(std::uint64_t)> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  std::size_t read(std::uint64_t at, std::uint8_t* out, std::size_t n) const override {
    std::size_t k = 0;
    for (; k < n && at + k < kSize; ++k) out[k] = at + k < head_.size() ? head_[at + k] : rest_(at + k);
    fetched += k;
    return k;
  }
  static constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
  mutable std::uint64_t fetched = 0;

 private:
  Data head_;
  std::function<std::uint8_t(std::uint64_t)> rest_;
};

TEST(PictureHeader, HostileHeadersCostBoundedWork) {
  struct Case {
    const char* name;
    Data head;
    std::function<std::uint8_t(std::uint64_t)> rest;
  };
  const std::vector<Case> cases = {
      // Comment segments of 4 bytes each (FF FE 00 02), for ever.
      {"JPEG segments", {0xFF, 0xD8}, [](std::uint64_t at) { return std::uint8_t(at % 4 == 2 ? 0xFF : at % 4 == 3 ? 0xFE : at % 4 == 0 ? 0 : 2); }},
      {"JPEG stray bytes", {0xFF, 0xD8, 0xFF, 0xFE, 0, 2}, [](std::uint64_t) { return std::uint8_t(0x20); }},
      {"PNM comment", {'P', '6', '\n', '#'}, [](std::uint64_t) { return std::uint8_t('x'); }},
      {"PAM keys", {'P', '7', '\n'}, [](std::uint64_t at) { return std::uint8_t(at % 2 ? '\n' : 'K'); }},
      {"Radiance header", {'#', '?', 'R', 'G', 'B', 'E', '\n'}, [](std::uint64_t) { return std::uint8_t('x'); }},
      // JP2 boxes of 8 bytes ("free"), for ever.
      {"JP2 boxes", {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A},
       [](std::uint64_t at) { return std::uint8_t("\0\0\0\x08" "free"[(at - 12) % 8]); }},
      // OpenEXR attributes "a\0b\0" of size 0, for ever.
      {"OpenEXR attributes", {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0},
       [](std::uint64_t at) { return std::uint8_t("a\0b\0\0\0\0\0"[(at - 8) % 8]); }},
      // A directory of 65535 entries, none of them the width.
      {"TIFF entries", {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF}, [](std::uint64_t) { return std::uint8_t(2); }},
  };
  for (const Case& c : cases) {
    const EndlessFile f(c.head, c.rest);
    const Header h = read_header(f);
    EXPECT_NE(h.format, Format::unknown) << c.name;
    EXPECT_FALSE(h.sized()) << c.name;
    EXPECT_LE(f.fetched, std::uint64_t{1} << 20) << c.name;
  }
}

}  // namespace
}  // namespace velm::picture
