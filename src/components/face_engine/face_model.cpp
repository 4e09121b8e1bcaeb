#include "components/face_engine/face_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/face_engine/image_probe.h"

namespace velm::faceeng {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

std::vector<std::uint8_t> read_bounded(const std::string& path, const std::string& name) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) fail("model file not found: " + name);
  if (!fs::is_regular_file(st)) fail("not a regular file: " + name);
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) fail("cannot read " + name + ": " + ec.message());
  if (size == 0) fail("empty file: " + name);
  if (size > kMaxModelFileBytes)
    fail(name + " is too large (" + std::to_string(size >> 20) + " MiB; at most " +
         std::to_string(kMaxModelFileBytes >> 20) + " MiB)");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + name);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) fail("cannot read " + name);
  return bytes;
}

double score_logit(float s) {
  const double p = std::clamp(static_cast<double>(s), 1e-9, 1.0 - 1e-9);
  return std::log(p / (1.0 - p));
}

std::string pixels_text(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

namespace {

// How much darker than the skin's shadows (8-bit L*) a colour may be and still count as skin, and
// how far (in spreads of the skin's colour) a colour is from skin where it clearly is not.
constexpr float kSkinLightMargin = 20.f, kSkinFar = 3.5f;
// A texel of the cheeks farther than kSkinSampleReach from the middle of their colour and darker
// than kSkinShadowReach below the middle of their lightness (both in their robust spreads) is
// something else lying over them.
constexpr float kSkinSampleReach = 6.f, kSkinShadowReach = 2.f;
// Texels unlike the skin are left out of its colour where they make its spread this many times wider
// (a hat or hair of another colour does; the near-black shadows of a photograph taken in dim, hard
// light, whose colour is noise, widen it a few times).
constexpr float kForeignSpread = 6.f;

// The skin's colour, from the cheeks, nose and chin: its shadows' and its mean lightness (8-bit
// L*a*b*), and the mean and spread of its colour (a*, b*).
struct SkinColour {
  float light_lo = 0, light_mean = 128;
  cv::Vec2f mean;
  cv::Matx22f inverse_spread = cv::Matx22f::eye();
  cv::Vec2f spread;  // the variances of a* and b*
  bool known = false;
};

// The middle of `v` and its spread (1.4826 times the median distance from it: the standard
// deviation of a normal sample, unmoved by a minority far away).
std::pair<float, float> middle_and_spread(std::vector<float> v) {
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  const float m = *mid;
  for (float& x : v) x = std::abs(x - m);
  std::nth_element(v.begin(), mid, v.end());
  return {m, 1.4826f * *mid};
}

// The skin's colour from the texels `px` that `take` accepts.
template <typename Take>
SkinColour skin_colour_of(const std::vector<cv::Vec3b>& px, Take take) {
  SkinColour s;
  std::array<int, 256> hist{};
  double n = 0, sl = 0;
  cv::Vec2d m(0, 0);
  cv::Matx22d c = cv::Matx22d::zeros();
  for (const cv::Vec3b& q : px) {
    if (!take(q)) continue;
    ++hist[q[0]];
    const cv::Vec2d v(q[1], q[2]);
    m += v, c += v * v.t(), sl += q[0], ++n;
  }
  if (n < 64) return s;
  m *= 1.0 / n;
  c = c * (1.0 / n) - m * m.t();
  // The shadows: the 4th percentile of the lightness (the nostrils stay out of it).
  int acc = 0, v = 0;
  while (v < 255 && acc + hist[v] < n * 0.04) acc += hist[v++];
  s.light_lo = static_cast<float>(v);
  s.light_mean = static_cast<float>(sl / n);
  s.mean = cv::Vec2f(static_cast<float>(m[0]), static_cast<float>(m[1]));
  // A floor under the spread: a face of very even colour still lets its own shading count as skin.
  c(0, 0) += 4.0, c(1, 1) += 4.0;
  s.spread = cv::Vec2f(static_cast<float>(c(0, 0)), static_cast<float>(c(1, 1)));
  s.inverse_spread = cv::Matx22f(c.inv());
  s.known = true;
  return s;
}

SkinColour skin_colour(const cv::Mat& lab, const cv::Mat& sample) {
  std::vector<cv::Vec3b> px;
  for (int y = 0; y < lab.rows; ++y) {
    const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
    const uchar* k = sample.ptr<uchar>(y);
    for (int x = 0; x < lab.cols; ++x)
      if (k[x]) px.push_back(l[x]);
  }
  const SkinColour all = skin_colour_of(px, [](const cv::Vec3b&) { return true; });
  if (!all.known) return all;
  // Something else lying over the cheeks (a hat's brim, a strand of hair, a drawn line: dark and far
  // from the skin's colour) must not widen the skin's colour, or hair of a colour near it would pass
  // as skin, nor deepen its shadows. Its texels are told by the middle and the spreads of the
  // sample's colour and lightness, from medians (a minority does not move them), and left out
  // where that narrows the colour's spread clearly: a face's own shading, which shifts its colour a
  // little, stays in.
  std::array<std::pair<float, float>, 3> robust;
  for (int ch = 0; ch < 3; ++ch) {
    std::vector<float> v;
    v.reserve(px.size());
    for (const cv::Vec3b& q : px) v.push_back(q[ch]);
    robust[static_cast<std::size_t>(ch)] = middle_and_spread(std::move(v));
  }
  const float shadow = robust[0].first - kSkinShadowReach * std::max(4.f, robust[0].second);
  const SkinColour kept = skin_colour_of(px, [&](const cv::Vec3b& q) {
    float d = 0;
    for (int ch = 1; ch < 3; ++ch) {
      const auto [mid, spread] = robust[static_cast<std::size_t>(ch)];
      const float z = (q[ch] - mid) / std::max(2.f, spread);
      d += z * z;
    }
    return d <= kSkinSampleReach * kSkinSampleReach || q[0] >= shadow;
  });
  const bool foreign = kept.known && (all.spread[0] > kForeignSpread * kept.spread[0] ||
                                      all.spread[1] > kForeignSpread * kept.spread[1]);
  return foreign ? kept : all;
}

// How far (in spreads) a colour lies from the skin's. Lighter than the skin, it is compared with
// the skin's colour mixed towards white as much as it is lighter: a shine is skin. Without
// `dark_counts`, by colour alone.
float skin_distance(const SkinColour& s, const cv::Vec3b& lab, bool dark_counts = true) {
  cv::Vec2f centre = s.mean;
  if (lab[0] > s.light_mean) {
    const float k = std::clamp((255.f - lab[0]) / std::max(1.f, 255.f - s.light_mean), 0.f, 1.f);
    centre = cv::Vec2f(128.f, 128.f) + (s.mean - cv::Vec2f(128.f, 128.f)) * k;
  }
  const cv::Vec2f d = cv::Vec2f(lab[1], lab[2]) - centre;
  const float colour = std::sqrt((d.t() * s.inverse_spread * d)(0));
  // Darker than the skin's shadows: hair, a hat, a dark background.
  if (!dark_counts) return colour;
  const float dark = (s.light_lo - kSkinLightMargin - lab[0]) / 10.f;
  return std::max(colour, 3.f + dark);
}

// A model texture's 8-bit L*a*b*, the size of its face, and its skin's colour.
struct TextureSkin {
  cv::Mat lab;
  float face = 0;
  SkinColour skin;
};

TextureSkin texture_skin(const cv::Mat& texture, const std::vector<cv::Point2f>& pts) {
  TextureSkin t;
  const cv::Rect2f fb = cv::boundingRect(pts);
  t.face = std::max(fb.width, fb.height);
  cv::Mat sample(texture.size(), CV_8U);
  draw_skin_region(sample, pts, {0, 0}, t.face);
  cv::cvtColor(texture, t.lab, cv::COLOR_BGR2Lab);
  t.skin = skin_colour(t.lab, sample);
  return t;
}

}  // namespace

ModelAlpha model_face_alpha(const cv::Mat& texture, const std::vector<cv::Point2f>& pts) {
  ModelAlpha out;
  out.alpha = cv::Mat(texture.size(), CV_8U, cv::Scalar(255));
  if (pts.size() < static_cast<std::size_t>(kMeshPoints) || texture.empty()) return out;
  const TextureSkin ts = texture_skin(texture, pts);
  const cv::Mat& lab = ts.lab;
  const float face = ts.face;
  const SkinColour& skin = ts.skin;

  // The forehead's frame: v up from the brows, u along them.
  cv::Point2f up;
  const cv::Point2f brow = brow_line(pts, &up);
  const cv::Point2f along(-up.y, up.x);
  const std::vector<cv::Point2f> ringed = with_outer_ring(pts);
  std::vector<cv::Point> ring, oval = polygon_of(pts, kFaceOval);
  for (std::size_t i = pts.size(); i < ringed.size(); ++i) ring.emplace_back(cvRound(ringed[i].x), cvRound(ringed[i].y));
  cv::Mat inside_ring = cv::Mat::zeros(texture.size(), CV_8U), inside_oval = inside_ring.clone();
  cv::fillPoly(inside_ring, std::vector<std::vector<cv::Point>>{ring}, cv::Scalar(255));
  cv::fillPoly(inside_oval, std::vector<std::vector<cv::Point>>{oval}, cv::Scalar(255));

  // Hair, a hat or background: above the brows, inside the ring, what is far from the skin's
  // colour, where such pixels lie close together (strands count, a pore does not). A region is
  // taken whole: what is nearly as far from skin joins the parts that clearly are, and only what
  // reaches in from outside the face counts.
  // (Above the brows' highest point, with a margin: the brows themselves are dark and reach out to
  // the temples.)
  float margin = 0;
  for (const auto* brows : {&kRightBrow, &kLeftBrow})
    for (int i : *brows) margin = std::max(margin, (pts[i] - brow).dot(up));
  margin += 0.02f * face;
  cv::Mat off(texture.size(), CV_32F, cv::Scalar(0));
  if (skin.known)
    for (int y = 0; y < lab.rows; ++y) {
      const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
      const uchar* z = inside_ring.ptr<uchar>(y);
      float* o = off.ptr<float>(y);
      for (int x = 0; x < lab.cols; ++x) {
        const float v = (cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - brow).dot(up);
        if (z[x] && v > margin) o[x] = smoothstep(kSkinFar - 1.f, kSkinFar + 1.f, skin_distance(skin, l[x]));
      }
    }
  cv::GaussianBlur(off, off, cv::Size(0, 0), std::max(1.f, 0.012f * face));
  cv::Mat sure = off > 0.5f, likely = off > 0.25f, labels;
  const int n = cv::connectedComponents(likely, labels, 8, CV_32S);
  std::vector<char> seeded(static_cast<std::size_t>(n), 0), outside(static_cast<std::size_t>(n), 0);
  cv::Mat rim = cv::Mat::zeros(texture.size(), CV_8U);
  cv::polylines(rim, std::vector<std::vector<cv::Point>>{ring}, true, cv::Scalar(255), std::max(3, cvRound(0.02f * face)));
  // The texture's own border counts as the ring where the photograph ends inside it.
  cv::rectangle(rim, cv::Rect(0, 0, rim.cols, rim.rows), cv::Scalar(255), 2);
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    const uchar* s = sure.ptr<uchar>(y);
    const uchar* r = rim.ptr<uchar>(y);
    for (int x = 0; x < labels.cols; ++x)
      if (l[x] > 0) {
        seeded[static_cast<std::size_t>(l[x])] |= s[x] != 0;
        outside[static_cast<std::size_t>(l[x])] |= r[x] != 0;
      }
  }

  // Column by column across the forehead, the boundary the face ends at: the outline's top, or the
  // lowest hair in that column, whichever is lower; then smoothed along the brows, every column
  // taking the lowest boundary near it first, so that a fringe goes as a whole.
  const float u0 = -1.2f * face, step = std::max(1.f, face / 160.f);
  const int cols = static_cast<int>(2.4f * face / step) + 1;
  const float none = 1e9f;
  std::vector<float> top(static_cast<std::size_t>(cols), -none), hair(static_cast<std::size_t>(cols), none);
  for (int y = 0; y < texture.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    const uchar* o = inside_oval.ptr<uchar>(y);
    for (int x = 0; x < texture.cols; ++x) {
      const cv::Point2f q = cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - brow;
      const float v = q.dot(up);
      if (v <= 0) continue;
      const int j = std::clamp(static_cast<int>((q.dot(along) - u0) / step), 0, cols - 1);
      if (o[x]) top[j] = std::max(top[j], v);
      const auto k = static_cast<std::size_t>(l[x]);
      if (l[x] > 0 && seeded[k] && outside[k]) {
        hair[j] = std::min(hair[j], v);
        out.hair = true;
      }
    }
  }
  // Beside the outline nothing of the model shows above the brows.
  std::vector<float> bound(static_cast<std::size_t>(cols));
  for (int j = 0; j < cols; ++j) bound[j] = std::max(0.f, std::min(top[j], hair[j]));
  const int reach = std::max(1, cvRound(0.06f * face / step));
  std::vector<float> low(bound);
  for (int j = 0; j < cols; ++j)
    for (int k = std::max(0, j - reach); k <= std::min(cols - 1, j + reach); ++k)
      low[j] = std::min(low[j], bound[k]);
  cv::Mat curve(1, cols, CV_32F, low.data());
  cv::Mat smooth;
  cv::GaussianBlur(curve, smooth, cv::Size(0, 0), std::max(1.f, 0.03f * face / step), 0, cv::BORDER_REPLICATE);

  // Below the boundary the face comes in over a band, wide enough that no line shows, within the
  // room there is down to the brows (a little into them on a short forehead).
  const float band = kForeheadBand * face, into_brows = 0.03f * face;
  for (int y = 0; y < texture.rows; ++y) {
    uchar* a = out.alpha.ptr<uchar>(y);
    for (int x = 0; x < texture.cols; ++x) {
      const cv::Point2f q = cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - brow;
      const float v = q.dot(up);
      if (v <= -into_brows) continue;
      const int j = std::clamp(static_cast<int>((q.dot(along) - u0) / step), 0, cols - 1);
      const float b = std::max(0.f, smooth.at<float>(0, j));
      const float w = std::min(band, b + into_brows);
      if (v > b - w) a[x] = cv::saturate_cast<uchar>(255.f * smoothstep(0.f, w, b - v));
    }
  }
  return out;
}

cv::Mat face_parts(cv::Size size, const std::vector<cv::Point2f>& pts, bool with_lids) {
  cv::Mat out = cv::Mat::zeros(size, CV_8U);
  if (pts.size() < static_cast<std::size_t>(kMeshPoints)) return out;
  const cv::Rect2f fb = cv::boundingRect(pts);
  const float face = std::max(fb.width, fb.height);
  // Each part's hull, grown about its middle: the eyes with their lids and lashes, the brows, the
  // lips, the nostrils from wing to wing. Without the lids: the eyes' openings, the lips and the
  // nostrils.
  const float eye = with_lids ? 1.6f : 1.f;
  for (const auto& [group, grow] : {std::pair{&kRightEye, eye}, std::pair{&kLeftEye, eye}, std::pair{&kRightBrow, 1.3f},
                                    std::pair{&kLeftBrow, 1.3f}, std::pair{&kLips, 1.15f}, std::pair{&kNostrils, 1.2f}}) {
    if (!with_lids && (group == &kRightBrow || group == &kLeftBrow)) continue;
    cv::Point2f c(0, 0);
    for (int i : *group) c += pts[i];
    c *= 1.f / static_cast<float>(group->size());
    std::vector<cv::Point> poly, hull;
    for (int i : *group) {
      const cv::Point2f q = c + (pts[i] - c) * grow;
      poly.emplace_back(cvRound(q.x), cvRound(q.y));
    }
    cv::convexHull(poly, hull);
    cv::fillConvexPoly(out, hull, cv::Scalar(255), cv::LINE_AA);
  }
  cv::GaussianBlur(out, out, cv::Size(0, 0), std::max(0.8f, 0.006f * face));
  return out;
}

UnlikeSkin unlike_skin(const cv::Mat& texture, const std::vector<cv::Point2f>& pts) {
  UnlikeSkin out;
  out.any = cv::Mat::zeros(texture.size(), CV_8U);
  out.hair = out.any.clone();
  if (pts.size() < static_cast<std::size_t>(kMeshPoints) || texture.empty()) return out;
  const TextureSkin ts = texture_skin(texture, pts);
  const cv::Mat& lab = ts.lab;
  const float face = ts.face;
  const SkinColour& skin = ts.skin;
  if (!skin.known) return out;
  // The face's own parts (the eyes, the lips with the teeth between them, the nostrils) are no
  // marks, whatever their colour: a blue iris, red lips and a dark pupil are as much the face as its
  // skin. Round them, over the lids and the brows, darkness alone is no mark either.
  cv::Mat parts = face_parts(texture.size(), pts);
  // (Within them only a colour unlike the skin's is found, not darkness: hair hanging down to the
  // brows is then not joined to them.)
  cv::Mat off(texture.size(), CV_32F);
  for (int y = 0; y < lab.rows; ++y) {
    const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
    const uchar* own = parts.ptr<uchar>(y);
    float* o = off.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x)
      o[x] = smoothstep(kSkinFar - 1.f, kSkinFar + 1.f, skin_distance(skin, l[x], own[x] < 128));
  }
  // Texels close together count (a line, a strand), a pore does not.
  cv::GaussianBlur(off, off, cv::Size(0, 0), std::max(0.8f, 0.006f * face));
  cv::Mat found = off > 0.3f;
  // What is found is left out with a margin, and its edge fades as softly as the face's outline
  // does, so that where the frame's own face shows instead no band or step is seen.
  const float soft = std::max(1.f, kMarkSoftness * face);
  // What is never left out: the eyes' openings, the lips and the nostrils. (A brim or hair over a
  // brow or a lid is not the brow or the lid; there, as round the rest of the parts, only a colour
  // unlike the skin's counts, as above.)
  const cv::Mat own_parts = face_parts(texture.size(), pts, false);
  cv::Mat keep;
  own_parts.convertTo(keep, CV_32F, -1.0 / 255, 1.0);
  auto soften = [&](const cv::Mat& hard, cv::Mat& out, float margin) {
    const int grow = std::max(1, cvRound(margin));
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * grow + 1, 2 * grow + 1));
    cv::Mat f;
    cv::dilate(hard, f, disc);
    f.convertTo(f, CV_32F, 1.0 / 255);
    cv::GaussianBlur(f, f, cv::Size(0, 0), soft);
    // Never over the face's own parts.
    cv::multiply(f, keep, f);
    f.convertTo(out, CV_8U, 255.0);
  };
  {
    // (A part of another colour than the skin, an iris, is found too; nothing grows from it into
    // the skin beside it.)
    // (A mark is left out whole, its soft edge beyond it: the skin filled in over it takes no
    // colour of it.)
    cv::Mat marks = found.clone();
    marks.setTo(0, own_parts > 128);
    soften(marks, out.any, 0.02f * face + 1.5f * soft);
  }

  // What reaches in from beyond the outline above the eyes: regions of it that lie partly outside
  // the outline there.
  cv::Mat labels;
  const int n = cv::connectedComponents(found, labels, 8, CV_32S);
  cv::Mat inside = cv::Mat::zeros(texture.size(), CV_8U);
  cv::fillPoly(inside, std::vector<std::vector<cv::Point>>{polygon_of(pts, kFaceOval)}, cv::Scalar(255));
  cv::Point2f up;
  brow_line(pts, &up);
  const cv::Point2f eyes = (pts[kLeftEyeOuter] + pts[kRightEyeOuter]) * 0.5f;
  std::vector<char> from_above(static_cast<std::size_t>(n), 0);
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    const uchar* in = inside.ptr<uchar>(y);
    for (int x = 0; x < labels.cols; ++x)
      if (l[x] > 0 && !in[x] && (cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - eyes).dot(up) > 0)
        from_above[static_cast<std::size_t>(l[x])] = 1;
  }
  cv::Mat hanging = cv::Mat::zeros(texture.size(), CV_8U);
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    uchar* h = hanging.ptr<uchar>(y);
    for (int x = 0; x < labels.cols; ++x)
      if (l[x] > 0 && from_above[static_cast<std::size_t>(l[x])]) h[x] = 255;
  }
  // (Hair is left out of the face's mask: its soft edge lies half over the hair's own edge, so
  // that it does not reach further down a forehead than the band the face comes in over.)
  soften(hanging, out.hair, 0.02f * face);
  return out;
}

cv::Mat filled_from_skin(const cv::Mat& texture, const cv::Mat& plain, const cv::Mat& openings) {
  if (texture.empty() || plain.size() != texture.size() || cv::countNonZero(plain) == 0) return texture.clone();
  // Push-pull: the plain skin's colour and weight averaged down a pyramid, then each level's own
  // average where it has enough skin, the coarser level's where it has none, blended. (Only what is
  // plain skin beyond doubt gives colour: the soft edge of a mark is half the mark; an eye beside a
  // mark would darken the skin put over it.)
  cv::Mat keep;
  plain.convertTo(keep, CV_32F, 1.0 / 255);
  for (int y = 0; y < keep.rows; ++y) {
    float* w = keep.ptr<float>(y);
    for (int x = 0; x < keep.cols; ++x) w[x] = smoothstep(0.5f, 1.f, w[x]);
  }
  std::vector<cv::Mat> colour(1), weight(1);
  weight[0] = keep.clone();
  if (openings.size() == plain.size()) {
    cv::Mat skin_only;
    openings.convertTo(skin_only, CV_32F, -1.0 / 255, 1.0);
    cv::multiply(weight[0], skin_only, weight[0]);
  }
  texture.convertTo(colour[0], CV_32FC3);
  {
    cv::Mat w3;
    cv::cvtColor(weight[0], w3, cv::COLOR_GRAY2BGR);
    cv::multiply(colour[0], w3, colour[0]);
  }
  while (std::min(colour.back().cols, colour.back().rows) > 4 && colour.size() < 12) {
    cv::Mat c, w;
    cv::pyrDown(colour.back(), c);
    cv::pyrDown(weight.back(), w);
    colour.push_back(c);
    weight.push_back(w);
  }
  cv::Mat filled;
  for (int level = static_cast<int>(colour.size()) - 1; level >= 0; --level) {
    const cv::Mat& c = colour[static_cast<std::size_t>(level)];
    const cv::Mat& w = weight[static_cast<std::size_t>(level)];
    cv::Mat coarse;
    if (!filled.empty()) cv::pyrUp(filled, coarse, c.size());
    cv::Mat out(c.size(), CV_32FC3);
    for (int y = 0; y < c.rows; ++y) {
      const cv::Vec3f* cc = c.ptr<cv::Vec3f>(y);
      const float* ww = w.ptr<float>(y);
      const cv::Vec3f* up = coarse.empty() ? nullptr : coarse.ptr<cv::Vec3f>(y);
      cv::Vec3f* o = out.ptr<cv::Vec3f>(y);
      for (int x = 0; x < c.cols; ++x) {
        const cv::Vec3f own = ww[x] > 1e-4f ? cc[x] * (1.f / ww[x]) : cv::Vec3f(0, 0, 0);
        const float a = up ? std::min(1.f, 4.f * ww[x]) : 1.f;
        o[x] = up ? own * a + up[x] * (1.f - a) : own;
      }
    }
    filled = out;
  }
  // The plain texels themselves (the face's parts with them) keep their own colour.
  cv::Mat w3, own;
  cv::cvtColor(keep, w3, cv::COLOR_GRAY2BGR);
  texture.convertTo(own, CV_32FC3);
  filled = own.mul(w3) + filled.mul(cv::Scalar::all(1.0) - w3);
  cv::Mat out;
  filled.convertTo(out, CV_8UC3);
  return out;
}

SeenSides seen_sides(const std::vector<cv::Point2f>& pts) {
  SeenSides out;
  const auto& tris = face_triangles();
  out.own.assign(kRingedPoints, 1.f);
  out.shown.assign(kRingedPoints, 1.f);
  out.area.assign(tris.size(), 0.f);
  if (pts.size() < static_cast<std::size_t>(kMeshPoints)) return out;
  // Each triangle's area on the photograph against its area on the average face at the photograph's
  // scale: about 1 where the face looks at the camera, small where the photograph sees it edge-on,
  // negative where it sees its back (hidden behind the nose).
  const FacePose pose = fit_pose(pts);
  const std::vector<cv::Point2f> ringed = with_outer_ring(pts);
  const float unit = 1.f / std::max(1e-6f, pose.scale * pose.scale);
  std::vector<float> seen(tris.size(), 0.f), flat(tris.size(), 0.f);
  auto key = [](int a, int b, int c) {
    std::array<int, 3> t{a, b, c};
    std::sort(t.begin(), t.end());
    return t;
  };
  std::map<std::array<int, 3>, std::size_t> by_points;
  for (std::size_t k = 0; k < tris.size(); ++k) {
    const auto& t = tris[k];
    by_points[key(t[0], t[1], t[2])] = k;
    flat[k] = signed_area2(ringed, t) * unit;
    if (std::max({t[0], t[1], t[2]}) >= kMeshPoints) continue;
    const cv::Point3f& a = kAverageFace[static_cast<std::size_t>(t[0])];
    const cv::Point3f n = (kAverageFace[static_cast<std::size_t>(t[1])] - a).cross(kAverageFace[static_cast<std::size_t>(t[2])] - a);
    const float true_area = static_cast<float>(cv::norm(n));
    if (true_area > 1e-6f) seen[k] = flat[k] / true_area;
  }
  // A triangle the photograph sees clearly worse than its mirror image is taken from the mirror
  // image; where neither side is seen, the face fades out. The ring around the face is never
  // shown itself: the mask fades out towards it.
  std::vector<float> sum_own(kRingedPoints, 0.f), sum_shown(kRingedPoints, 0.f), count(kRingedPoints, 0.f);
  std::vector<float> own_k(tris.size(), 1.f);
  std::vector<std::size_t> mirror_k(tris.size());
  for (std::size_t k = 0; k < tris.size(); ++k) {
    const auto& t = tris[k];
    const auto m = by_points.find(key(mirror_point(t[0]), mirror_point(t[1]), mirror_point(t[2])));
    mirror_k[k] = m != by_points.end() ? m->second : k;
    if (std::max({t[0], t[1], t[2]}) >= kMeshPoints) continue;
    const float mine = seen[k], other = seen[mirror_k[k]];
    const float w = std::max(smoothstep(0.25f, 0.5f, mine), smoothstep(other - 0.35f, other - 0.15f, mine));
    const float show = smoothstep(0.f, 0.2f, std::max(mine, other));
    own_k[k] = w;
    for (int i : t) sum_own[i] += w, sum_shown[i] += show, count[i] += 1.f;
  }
  for (int i = 0; i < kMeshPoints; ++i)
    if (count[i] > 0) out.own[i] = sum_own[i] / count[i], out.shown[i] = sum_shown[i] / count[i];
  for (int k = 0; k < kRingPoints; ++k) {
    out.own[kMeshPoints + k] = out.own[kFaceOval[k]];
    out.shown[kMeshPoints + k] = 0.f;
  }
  // The area the texture gives each triangle, from where its colour comes.
  for (std::size_t k = 0; k < tris.size(); ++k) {
    float w = 0;
    for (int i : tris[k]) w += out.own[i] / 3.f;
    out.area[k] = w * flat[k] + (1.f - w) * flat[mirror_k[k]];
  }
  return out;
}

std::shared_ptr<const FaceModel> make_face_model(const std::string& file_name, const cv::Mat& picture,
                                                 const std::vector<cv::Point2f>& points) {
  auto m = std::make_shared<FaceModel>();
  m->file_name = file_name;
  m->picture = picture.size();
  const cv::Rect2f fb = cv::boundingRect(points);
  m->face = cv::Size(cvRound(fb.width), cvRound(fb.height));
  // The texture: the face's box widened by a third on each side (room for the outer ring), clipped to the picture, reduced
  // so that the face is at most kMaxTextureSide across.
  const float margin = 0.33f * std::max(fb.width, fb.height);
  cv::Rect area(cvFloor(fb.x - margin), cvFloor(fb.y - margin), cvCeil(fb.width + 2 * margin),
                cvCeil(fb.height + 2 * margin));
  area &= cv::Rect(0, 0, picture.cols, picture.rows);
  const double s = std::min(1.0, kMaxTextureSide / std::max<double>(fb.width, fb.height));
  cv::Mat crop = picture(area);
  if (s < 1.0) cv::resize(crop, m->texture, cv::Size(), s, s, cv::INTER_AREA);
  else m->texture = crop.clone();
  m->points.reserve(points.size());
  for (const auto& p : points)
    m->points.emplace_back(static_cast<float>((p.x - area.x) * s), static_cast<float>((p.y - area.y) * s));
  m->warp_points = with_outer_ring(m->points);
  ModelAlpha alpha = model_face_alpha(m->texture, m->points);
  // Hair or a hat hanging over the face from above is left out wherever it ends, and a part of
  // the face the photograph sees badly is filled only from skin.
  const UnlikeSkin unlike = unlike_skin(m->texture, m->points);
  cv::subtract(alpha.alpha, unlike.hair, m->skin);
  m->forehead = alpha.alpha;
  m->hanging = unlike.hair;
  cv::subtract(m->skin, unlike.any, m->plain_skin);
  m->foreign_matter = alpha.hair || cv::countNonZero(unlike.hair) > 0;
  SeenSides seen = seen_sides(m->points);
  m->own = std::move(seen.own);
  m->shown = std::move(seen.shown);
  m->texture_area = std::move(seen.area);
  m->mirrored = std::any_of(m->own.begin(), m->own.end(), [](float w) { return w < 1.f; });
  if (m->mirrored) {
    m->filled = filled_from_skin(m->texture, m->plain_skin, face_parts(m->texture.size(), m->points, false));
  }
  const cv::Rect2f tb = cv::boundingRect(m->points);
  std::vector<cv::Point2f> lips;
  for (int i : kInnerLips) lips.push_back(m->points[i]);
  m->mouth_open = tb.area() > 0 ? static_cast<float>(std::abs(cv::contourArea(lips)) / tb.area()) : 0.f;
  m->triangles = face_triangles();
  m->info = file_name + " | picture " + pixels_text(picture.cols, picture.rows) + " | face " +
            pixels_text(m->face.width, m->face.height) + " | " + std::to_string(m->points.size()) + " points, " +
            std::to_string(m->triangles.size()) + " triangles";
  return m;
}

std::shared_ptr<const FaceModel> load_face_model(const std::string& path, FaceNets& nets) {
  const std::string name = fs::path(path).filename().string();
  const cv::Mat picture = decode_model_picture(read_bounded(path, name), name);
  const UprightFace found = find_upright_face(nets, picture);
  if (found.face.points.size() != static_cast<std::size_t>(kMeshPoints)) fail("no face found in " + name);
  const cv::Rect2f fb = cv::boundingRect(found.face.points);
  const int side = cvRound(std::max(fb.width, fb.height));
  if (side < kMinModelFace)
    fail("the face in " + name + " is only " + pixels_text(cvRound(fb.width), cvRound(fb.height)) +
         " pixels; a model needs a face at least " + std::to_string(kMinModelFace) +
         " pixels across (150 or more looks best)");
  return make_face_model(name, found.picture, found.face.points);
}

UprightFace find_upright_face(FaceNets& nets, const cv::Mat& picture) {
  // The photograph as it is and turned by quarters: the face the landmarker is surest of, among
  // those that stand upright, wins; the photograph as it is unless a turn is clearly surer.
  UprightFace best;
  best.picture = picture;
  static const int turns[] = {-1, cv::ROTATE_180, cv::ROTATE_90_CLOCKWISE, cv::ROTATE_90_COUNTERCLOCKWISE};
  for (int turn : turns) {
    cv::Mat view;
    if (turn >= 0) cv::rotate(picture, view, turn);
    else view = picture;
    FacePoints face = largest_face(nets, view, 0.5f);
    if (face.points.size() != static_cast<std::size_t>(kMeshPoints)) continue;
    if (upright_score(face.points) <= kUprightCos) continue;
    // Scores near 1 are told apart by their odds: a turn must be clearly surer than the best so far.
    if (best.upright && score_logit(face.score) <= score_logit(best.face.score) + 1.0) continue;
    best = {view, std::move(face), true, turn};
  }
  return best;
}

float upright_score(const std::vector<cv::Point2f>& pts) {
  if (pts.size() < static_cast<std::size_t>(kMeshPoints)) return -1.f;
  // From the chin to the top of the forehead, against the picture's up.
  const cv::Point2f d = pts[10] - pts[152];
  const float n = std::hypot(d.x, d.y);
  return n > 0 ? -d.y / n : -1.f;
}

}  // namespace velm::faceeng
