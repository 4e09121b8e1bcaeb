// Pictures whose header is honest but whose decoding costs far more than the picture: each is
// read by the image source's reader and by the model loader in a process of their own that counts
// every allocation of every library and every byte zlib inflates (velm_picture_probe), and must be
// refused, or decoded within a small multiple of what the picture itself takes.
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "support/costly_pictures.h"
#include "support/env.h"

namespace velm {
namespace {

// What the probe said of one read.
struct Cost {
  bool accepted = false;
  QString size;
  long long peak = -1;         // bytes of heap at the peak; -1 where nothing is counted (sanitizers)
  long long largest = 0;       // the largest single allocation asked for
  long long inflated = 0;      // bytes zlib put out
  QString why;
};

Cost probe(const char* reader, const QString& file) {
  QProcess p;
  p.start(VELM_PICTURE_PROBE, {reader, file});
  EXPECT_TRUE(p.waitForFinished(testing::kEventWaitMs)) << reader << " " << file.toStdString();
  const QString line = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  Cost c;
  const QRegularExpressionMatch m =
      QRegularExpression("^outcome=(\\w+) size=(\\S+) peak=(-?\\d+) largest=(\\d+) inflated=(\\d+) ms=\\S+ why=(.*)$")
          .match(line);
  EXPECT_TRUE(m.hasMatch()) << line.toStdString() << QString::fromUtf8(p.readAllStandardError()).toStdString();
  if (!m.hasMatch()) return c;
  c.accepted = m.captured(1) == "accepted";
  c.size = m.captured(2);
  c.peak = m.captured(3).toLongLong();
  c.largest = m.captured(4).toLongLong();
  c.inflated = m.captured(5).toLongLong();
  c.why = m.captured(6);
  return c;
}

QString write(const QTemporaryDir& dir, const char* name, const testing::Bytes& b) {
  const QString path = dir.filePath(name);
  std::ofstream(path.toStdString(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return path;
}

constexpr long long kMB = 1 << 20;

struct Case {
  const char* name;
  testing::Bytes bytes;
  long long honest;  // bytes of the picture itself, 8-bit BGR
  // What each reader must do with it: refuse it (the text that says why), or decode it.
  const char* photo_refusal;  // nullptr: decoded
  bool picture_refused;
};

// The heap at its peak: within a small multiple of the picture, and at least what reading any
// picture takes (the file, the reader's window of it, the libraries' own tables).
void expect_small_heap(const Cost& c, long long honest, const char* what) {
  if (c.peak < 0) return;  // a sanitizer build counts nothing
  EXPECT_LE(c.peak, std::max(3 * honest, 8 * kMB)) << what;
  EXPECT_LE(c.largest, std::max(2 * honest, 4 * kMB)) << what;
}

TEST(PictureCost, CraftedFilesCostNoMoreThanTheirPicture) {
  QTemporaryDir dir;
  std::vector<Case> cases;
  // A 64x64 grey TIFF in one tile of 8192x8192, deflated (65 KB): the decoder allocated the whole
  // tile, four bytes a pixel, and inflated it.
  cases.push_back({"tile_8192.tif", testing::tiff_with_deflated_tile(64, 64, 8192, 8192), 64 * 64 * 3,
                   "photo.dfm is refused (a TIFF tile of 8192x8192 for a picture of 64x64)", true});
  // The same picture in one zstd tile of 16384x16368 (its data does not matter: the tile's buffer
  // was allocated before any of it was read).
  cases.push_back({"tile_16384.tif", testing::tiff_with_one_tile(64, 64, 16384, 16368, 50000, testing::Bytes(64, 0x28)),
                   64 * 64 * 3, "photo.dfm is refused (a TIFF tile of 16384x16368 for a picture of 64x64)", true});
  // A valid 4000x3000 progressive JPEG with 1000 more scans that send nothing (93 KB).
  cases.push_back({"scans.jpg", testing::jpeg_with_empty_scans(4000, 3000, 1000), 4000LL * 3000 * 3,
                   "photo.dfm is refused (more than 100 scans)", true});
  // An OpenEXR header whose displayWindow declares 0 bytes: the library read its 16 bytes anyway
  // and took what followed for an attribute of 1.25 GB, which it allocated.
  cases.push_back({"short_attribute.exr", testing::exr_with_short_attribute(16, 16, 0x50000000), 16 * 16 * 3,
                   "photo.dfm is refused (its OpenEXR attribute \"displayWindow\" (box2i) declares 0 bytes, which its "
                   "type does not hold)",
                   true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = write(dir, c.name, c.bytes);
    const Cost photo = probe("photo", path);
    EXPECT_FALSE(photo.accepted);
    EXPECT_EQ(photo.why.toStdString(), c.photo_refusal);
    expect_small_heap(photo, c.honest, "photo");
    const Cost picture = probe("picture", path);
    EXPECT_FALSE(picture.accepted);
    expect_small_heap(picture, c.honest, "picture");
  }
}

// A 16x16 PNG whose zlib stream runs on for 1 GiB after the picture's rows (a 1 MB file): the
// decoder inflated all of it. The picture is whole and is decoded; what follows it is not read.
TEST(PictureCost, APngsCompressedDataIsReadOnlyToItsLastRow) {
  QTemporaryDir dir;
  const QString path = write(dir, "long_zlib.png", testing::png_with_long_zlib(16, 16, 1ull << 30));
  const long long rows = 16 * (1 + 16 * 3);  // the picture's filtered rows, as inflated
  for (const char* reader : {"photo", "picture"}) {
    SCOPED_TRACE(reader);
    const Cost c = probe(reader, path);
    EXPECT_TRUE(c.accepted) << c.why.toStdString();
    EXPECT_EQ(c.size, "16x16");
    EXPECT_LE(c.inflated, 2 * rows + 1024);
    expect_small_heap(c, 16 * 16 * 3, reader);
  }
}

// A progressive JPEG cut after 2 of its 10 scans, its end marker added: the decoder fills what
// never came with nothing and says nothing. A model photograph whose data ends early is refused.
TEST(PictureCost, AProgressiveJpegCutShortIsRefusedAsAModel) {
  QTemporaryDir dir;
  const testing::Bytes whole = testing::progressive_jpeg(640, 480);
  ASSERT_EQ(testing::jpeg_scans(whole).starts.size(), 10u);
  const QString path = write(dir, "cut.jpg", testing::jpeg_cut_after_scans(whole, 2));
  const Cost c = probe("photo", path);
  EXPECT_FALSE(c.accepted);
  EXPECT_EQ(c.why.toStdString(), "truncated image: photo.dfm (its progressive scans end before the picture is complete)");
  // The whole file loads.
  const Cost full = probe("photo", write(dir, "whole.jpg", whole));
  EXPECT_TRUE(full.accepted) << full.why.toStdString();
  EXPECT_EQ(full.size, "640x480");
}

}  // namespace
}  // namespace velm
