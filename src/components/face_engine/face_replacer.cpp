#include "components/face_engine/face_replacer.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_mesh.h"

namespace velm::faceeng {
namespace {

// Kernel sizes of the mask settings are given for a face 256 pixels across.
constexpr float kMaskUnit = 256.f;
// Faces per frame whose shape the next frame follows.
constexpr std::size_t kMaxKeptShapes = 16;

void gamma_lut(cv::Mat& lut, int channel, double gamma, double levels_step) {
  const double g = 1.0 / std::max(0.01, gamma);
  for (int v = 0; v < 256; ++v) {
    double x = 255.0 * std::pow(v / 255.0, g);
    if (levels_step > 1.0) x = std::round(x / levels_step) * levels_step;
    lut.at<cv::Vec3b>(0, v)[channel] = cv::saturate_cast<uchar>(x);
  }
}

// Moves the outline's upper points down and its lower points up (along the face's own axis) by
// the given shares of the face's size.
std::vector<cv::Point> shrunk_outline(const std::vector<cv::Point2f>& pts, int upper, int lower, cv::Point2f origin,
                                      float face_size) {
  const cv::Point2f d = pts[kLeftEyeOuter] - pts[kRightEyeOuter];
  const float n = std::max(1e-3f, std::hypot(d.x, d.y));
  const cv::Point2f up(d.y / n, -d.x / n);
  cv::Point2f c(0, 0);
  for (int i : kFaceOval) c += pts[i];
  c *= 1.f / static_cast<float>(kFaceOval.size());
  std::vector<cv::Point> poly;
  poly.reserve(kFaceOval.size());
  for (int i : kFaceOval) {
    cv::Point2f p = pts[i];
    const float v = (p - c).dot(up);
    if (v > 0 && upper > 0) p -= up * std::min(v, upper / 100.f * face_size);
    if (v < 0 && lower > 0) p += up * std::min(-v, lower / 100.f * face_size);
    p -= origin;
    poly.emplace_back(cvRound(p.x), cvRound(p.y));
  }
  return poly;
}

void morph_mask(cv::Mat& m, int op, int radius, cv::Mat& kernel) {
  if (radius <= 0) return;
  kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
  cv::morphologyEx(m, m, op, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
}

// Bounds of the colour transfer's scale factors: lightness contrast may follow the scene's
// within these, the colour channels much less (a scaled-up chroma spread shows as casts).
constexpr double kMinLightScale = 0.5, kMaxLightScale = 2.0;
constexpr double kMinChromaScale = 0.0, kMaxChromaScale = 1.25;

// Mean and spread of L*a*b* over a mask, from every second pixel of every second row.
void lab_stats(const cv::Mat& bgr, const cv::Mat& mask, cv::Scalar& mean, cv::Scalar& sd, cv::Mat& small,
               cv::Mat& small_mask) {
  cv::resize(bgr, small, cv::Size((bgr.cols + 1) / 2, (bgr.rows + 1) / 2), 0, 0, cv::INTER_NEAREST);
  cv::resize(mask, small_mask, small.size(), 0, 0, cv::INTER_NEAREST);
  cv::cvtColor(small, small, cv::COLOR_BGR2Lab);
  cv::meanStdDev(small, mean, sd, small_mask);
}

// An 8-bit L*a*b* colour (as cv::cvtColor makes it) as sRGB, 0..255 and unclipped (B, G, R).
cv::Vec3f lab_to_bgr(float l8, float a8, float b8) {
  const float fy = (l8 * 100.f / 255.f + 16.f) / 116.f, fx = fy + (a8 - 128.f) / 500.f, fz = fy - (b8 - 128.f) / 200.f;
  auto inv = [](float t) { return t > 6.f / 29.f ? t * t * t : 3.f * 36.f / 841.f * (t - 4.f / 29.f); };
  const float x = 0.950456f * inv(fx), y = inv(fy), z = 1.088754f * inv(fz);
  const float lin[3] = {0.0556434f * x - 0.2040259f * y + 1.0572252f * z,   // B
                        -0.9692660f * x + 1.8760108f * y + 0.0415560f * z,  // G
                        3.2404542f * x - 1.5371385f * y - 0.4985314f * z};  // R
  cv::Vec3f out;
  for (int c = 0; c < 3; ++c) {
    const float v = lin[c];
    const float g = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(std::max(v, 0.f), 1.f / 2.4f) - 0.055f;
    out[c] = 255.f * (v < 0 ? 12.92f * v : g);
  }
  return out;
}

// Where the colour transfer pushed a pixel out of what sRGB can show (a channel at 0 or 255 that
// the unclipped value passes), its chroma is reduced, keeping its lightness and hue, until it fits.
void keep_in_gamut(const cv::Mat& lab, cv::Mat& bgr) {
  for (int y = 0; y < bgr.rows; ++y) {
    cv::Vec3b* o = bgr.ptr<cv::Vec3b>(y);
    const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
    for (int x = 0; x < bgr.cols; ++x) {
      const cv::Vec3b& q = o[x];
      if (q[0] != 0 && q[1] != 0 && q[2] != 0 && q[0] != 255 && q[1] != 255 && q[2] != 255) continue;
      auto fits = [&](float k) {
        const cv::Vec3f c = lab_to_bgr(l[x][0], 128.f + (l[x][1] - 128.f) * k, 128.f + (l[x][2] - 128.f) * k);
        return c[0] >= 0.5f && c[1] >= 0.5f && c[2] >= 0.5f && c[0] <= 254.5f && c[1] <= 254.5f && c[2] <= 254.5f;
      };
      if (fits(1.f) || !fits(0.f)) continue;
      float lo = 0.f, hi = 1.f;
      for (int i = 0; i < 7; ++i) (fits((lo + hi) / 2) ? lo : hi) = (lo + hi) / 2;
      const cv::Vec3f c = lab_to_bgr(l[x][0], 128.f + (l[x][1] - 128.f) * lo, 128.f + (l[x][2] - 128.f) * lo);
      for (int k = 0; k < 3; ++k) o[x][k] = cv::saturate_cast<uchar>(c[k]);
    }
  }
}

// The brightest lightness (8-bit L*) "none" gives the face: it never goes to white, so its colour
// survives.
constexpr float kTopLight = 0.96f * 255.f;
// The share of the frame's skin lightness that counts as its brightest skin (a glint excepted).
constexpr double kBrightestSkin = 0.98;
// The least room (8-bit L*) between the frame's mean skin and the light "none" rolls off to.
constexpr float kLeastHeadroom = 12.f;
// The largest value "none" gives a channel of the face, unless the photograph is as bright there.
constexpr float kTopChannel = 247.f;

// "none": the face's largest channel rolled off smoothly from `knee` towards `ceiling` (all three
// channels scaled alike: the hue and the saturation stay).
struct TopRolloff {
  float knee = 255.f, ceiling = 255.f;
};

// How "none" moves the photograph's lightness: each level first to `base` (the photograph's own
// contrast, or the frame face's where the photograph's is flat or dim), then all of it moved by
// `shift`, rolled off smoothly from `knee` towards `ceiling`. A part the photograph itself shows
// brighter than that (a highlight) keeps its own lightness.
struct LightCurve {
  std::array<float, 256> base{};
  float shift = 0.f, knee = kTopLight, ceiling = kTopLight;
  float operator()(int l) const {
    const float x = base[static_cast<std::size_t>(l)] + shift;
    if (x <= knee) return x;
    const float room = ceiling - knee;
    const float y = knee + room * (1.f - std::exp(-(x - knee) / room));
    return std::max(y, std::min(static_cast<float>(l), x));
  }
};

// The most "none" stretches a photograph's contrast towards the frame face's.
constexpr float kMaxLightStretch = 3.f;
// A photograph whose skin's lightness spread is below kFlatTo times the frame face's starts to take
// the frame face's spread (keeping the order of its own lightness), and has taken it at kFlatFrom.
constexpr float kFlatFrom = 0.6f, kFlatTo = 0.9f;
// So does one whose skin's mean lightness is below kDimTo times the frame face's, fully at kDimFrom.
constexpr float kDimFrom = 0.55f, kDimTo = 0.8f;

// The lightness histogram (8-bit L*) of `bgr` over `mask`, from every second pixel of every second
// row, and (when asked) that of the largest of its three channels.
double light_histogram(const cv::Mat& bgr, const cv::Mat& mask, std::array<double, 256>& hist, ColourScratch& w,
                       std::array<double, 256>* top = nullptr) {
  cv::resize(bgr, w.small, cv::Size((bgr.cols + 1) / 2, (bgr.rows + 1) / 2), 0, 0, cv::INTER_NEAREST);
  cv::resize(mask, w.small_mask, w.small.size(), 0, 0, cv::INTER_NEAREST);
  if (top) {
    top->fill(0.0);
    for (int y = 0; y < w.small.rows; ++y) {
      const cv::Vec3b* c = w.small.ptr<cv::Vec3b>(y);
      const uchar* m = w.small_mask.ptr<uchar>(y);
      for (int x = 0; x < w.small.cols; ++x)
        if (m[x]) (*top)[std::max({c[x][0], c[x][1], c[x][2]})] += 1;
    }
  }
  cv::cvtColor(w.small, w.small, cv::COLOR_BGR2Lab);
  hist.fill(0.0);
  double total = 0;
  for (int y = 0; y < w.small.rows; ++y) {
    const cv::Vec3b* l = w.small.ptr<cv::Vec3b>(y);
    const uchar* m = w.small_mask.ptr<uchar>(y);
    for (int x = 0; x < w.small.cols; ++x)
      if (m[x]) hist[l[x][0]] += 1, total += 1;
  }
  return total;
}

// The mean of a histogram of `total` counts, and the value below which `share` of them lie.
std::pair<double, int> mean_and_share(const std::array<double, 256>& hist, double total, double share) {
  double mean = 0, acc = 0;
  int at = -1;
  for (int v = 0; v < 256; ++v) {
    mean += v * hist[v];
    if (at < 0 && (acc += hist[v]) >= share * total) at = v;
  }
  return {mean / std::max(1.0, total), at < 0 ? 255 : at};
}

// The standard deviation of a histogram of `total` counts about `mean`.
double spread_of(const std::array<double, 256>& hist, double total, double mean) {
  double v = 0;
  for (int i = 0; i < 256; ++i) v += hist[i] * (i - mean) * (i - mean);
  return std::sqrt(v / std::max(1.0, total));
}

// "none": the curve that brings the mean of the photograph's skin lightness to the frame's, rolled
// off below the frame's brightest skin; and the roll-off of the face's largest channel below the
// frame's skin's. The face's contrast is the photograph's own (the shape of its light: how each
// part stands against the skin's mean), scaled down with less light; where that is flatter than
// the frame face's (a dim or flat photograph, whose small spread is the dimness, not the face), it
// is stretched to the frame face's spread.
bool light_curve(const cv::Mat& face, const cv::Mat& target, const cv::Mat& skin, ColourScratch& w, LightCurve& c,
                 TopRolloff& r) {
  std::array<double, 256> hs{}, ht{}, tops{};
  const double ns = light_histogram(face, skin, hs, w), nt = light_histogram(target, skin, ht, w, &tops);
  if (ns < 16 || nt < 16) return false;
  const double ms = mean_and_share(hs, ns, 0.5).first;
  const auto [mt, top] = mean_and_share(ht, nt, kBrightestSkin);
  if (ms <= 1.0 || mt <= 1.0) return false;
  const auto [mean_top, top_top] = mean_and_share(tops, nt, kBrightestSkin);
  r.ceiling = std::clamp(static_cast<float>(top_top), static_cast<float>(mean_top) + kLeastHeadroom, kTopChannel);
  r.knee = r.ceiling - std::max(8.f, 0.5f * (r.ceiling - static_cast<float>(mean_top)));
  const float want = static_cast<float>(std::min(mt, static_cast<double>(kTopLight) - 1.0));
  c.ceiling = std::clamp(static_cast<float>(top), want + kLeastHeadroom, kTopLight);
  c.knee = want + 0.5f * (c.ceiling - want);
  if (c.knee >= c.ceiling - 1.f) c.knee = c.ceiling - 1.f;
  auto mean_of = [&](const LightCurve& k) {
    double sum = 0;
    for (int v = 0; v < 256; ++v)
      if (hs[v] > 0) sum += hs[v] * k(v);
    return sum / ns;
  };
  // The photograph's own contrast, about its mean: scaled down with less light, stretched up to the
  // frame face's spread where it is flatter.
  const double ss = spread_of(hs, ns, ms), st = spread_of(ht, nt, mt);
  const double dimmer = std::min(1.0, mt / ms);
  const double stretch = ss > 0.5 ? std::max(dimmer, std::min(st / ss, static_cast<double>(kMaxLightStretch))) : dimmer;
  // Where it is clearly flatter (a dim photograph's small spread is the dimness, not the face), the
  // face's lightness keeps its order (how light each part is against the rest of the face) and
  // takes the frame face's spread of it: its deep shadows no deeper than the frame's, its lit parts
  // no brighter.
  const float flat = std::max(1.f - smoothstep(kFlatFrom, kFlatTo, static_cast<float>(ss / std::max(1e-3, st))),
                              1.f - smoothstep(kDimFrom, kDimTo, static_cast<float>(ms / mt)));
  std::array<double, 257> below_t{};  // share of the frame's skin below each level
  for (int v = 0; v < 256; ++v) below_t[v + 1] = below_t[v] + ht[v] / nt;
  double below_s = 0;
  for (int v = 0; v < 256; ++v) {
    const float own = static_cast<float>(ms + (v - ms) * stretch);
    float matched = own;
    if (flat > 0.f) {
      // The level of the frame's skin with the same share below it (this level's middle).
      const double q = below_s + 0.5 * hs[v] / ns;
      int t = 0;
      while (t < 255 && below_t[t + 1] < q) ++t;
      const double in_bin = ht[t] > 0 ? (q - below_t[t]) / (ht[t] / nt) : 0.5;
      matched = static_cast<float>(t + std::clamp(in_bin, 0.0, 1.0) - 0.5);
    }
    c.base[v] = own + flat * (matched - own);
    below_s += hs[v] / ns;
  }
  // The mean grows with the shift: halve its interval.
  float lo = -255.f, hi = 255.f;
  for (int i = 0; i < 16; ++i) {
    const float mid = 0.5f * (lo + hi);
    LightCurve k = c;
    k.shift = mid;
    (mean_of(k) < want ? lo : hi) = mid;
  }
  c.shift = 0.5f * (lo + hi);
  return true;
}

// Over how many levels of the photograph's own lightness a highlight of its own goes from rolled
// off to kept as it is.
constexpr float kHighlightBlend = 24.f;

// Scales each pixel of `face` whose largest channel passes the roll-off's knee so that it rolls off
// towards its ceiling; less so where the photograph itself (its 8-bit L*a*b* `photo`) comes near
// `highlight` light, and not at all past it: a highlight of its own stays. The weight goes
// smoothly with the photograph's lightness, so neighbouring pixels of about the same lightness
// stay together (no pale island with a hard edge).
void roll_off_top(cv::Mat& face, const cv::Mat& photo, const TopRolloff& r, float highlight) {
  if (r.knee >= 255.f) return;
  std::array<int, 256> scale{};  // times 256
  const float room = std::max(1.f, r.ceiling - r.knee);
  for (int v = 0; v < 256; ++v) {
    const float y = v <= r.knee ? static_cast<float>(v) : r.knee + room * (1.f - std::exp(-(v - r.knee) / room));
    scale[v] = v > 0 ? cvRound(256.f * y / static_cast<float>(v)) : 256;
  }
  // Per lightness of the photograph: how much of the roll-off applies (times 256).
  std::array<int, 256> applies{};
  for (int v = 0; v < 256; ++v)
    applies[v] = cvRound(256.f * (1.f - smoothstep(highlight - kHighlightBlend, highlight, static_cast<float>(v))));
  const int first = static_cast<int>(r.knee) + 1;
  for (int y = 0; y < face.rows; ++y) {
    cv::Vec3b* o = face.ptr<cv::Vec3b>(y);
    const cv::Vec3b* l = photo.ptr<cv::Vec3b>(y);
    for (int x = 0; x < face.cols; ++x) {
      const int v = std::max({o[x][0], o[x][1], o[x][2]});
      const int w = applies[l[x][0]];
      if (v < first || w == 0) continue;
      const int k = 256 + (((scale[v] - 256) * w) >> 8);
      for (int c = 0; c < 3; ++c) o[x][c] = static_cast<uchar>((o[x][c] * k + 128) >> 8);
    }
  }
}

}  // namespace

void match_colour(cv::Mat& face, const cv::Mat& target, const cv::Mat& skin, bool full, ColourScratch& w) {
  if (cv::countNonZero(skin) < 64) return;
  cv::Mat lut(1, 256, CV_8UC3);
  TopRolloff top;
  float highlight = 256.f;
  if (!full) {
    LightCurve curve;
    if (!light_curve(face, target, skin, w, curve, top)) return;
    for (int v = 0; v < 256; ++v)
      lut.at<cv::Vec3b>(0, v) = cv::Vec3b(cv::saturate_cast<uchar>(curve(v)),
                                           static_cast<uchar>(v), static_cast<uchar>(v));
    highlight = curve.ceiling;
  } else {
    cv::Scalar ms, ss, mt, st;
    lab_stats(face, skin, ms, ss, w.small, w.small_mask);
    lab_stats(target, skin, mt, st, w.small, w.small_mask);
    cv::Scalar mcs = ms, scs = ss, mct = mt, sct = st;
    cv::inRange(target, cv::Scalar::all(0), cv::Scalar::all(249), w.unclipped);
    cv::bitwise_and(w.unclipped, skin, w.unclipped);
    if (cv::countNonZero(w.unclipped) >= 64) {
      lab_stats(face, w.unclipped, mcs, scs, w.small, w.small_mask);
      lab_stats(target, w.unclipped, mct, sct, w.small, w.small_mask);
    }
    for (int c = 0; c < 3; ++c) {
      const double m_s = c == 0 ? ms[c] : mcs[c], s_s = c == 0 ? ss[c] : scs[c];
      const double m_t = c == 0 ? mt[c] : mct[c], s_t = c == 0 ? st[c] : sct[c];
      const double k = s_s > 1e-3 ? (c == 0 ? std::clamp(s_t / s_s, kMinLightScale, kMaxLightScale)
                                            : std::clamp(s_t / s_s, kMinChromaScale, kMaxChromaScale))
                                  : 1.0;
      for (int v = 0; v < 256; ++v) lut.at<cv::Vec3b>(0, v)[c] = cv::saturate_cast<uchar>((v - m_s) * k + m_t);
    }
  }
  cv::cvtColor(face, w.lab, cv::COLOR_BGR2Lab);
  cv::LUT(w.lab, lut, w.moved);
  cv::cvtColor(w.moved, face, cv::COLOR_Lab2BGR);
  if (full) return;
  keep_in_gamut(w.moved, face);
  roll_off_top(face, w.lab, top, highlight);
}

namespace {

// The points of the average face as a flat picture, at the given size across.
std::vector<cv::Point2f> flat_average_face(float size) {
  std::vector<cv::Point2f> out;
  for (const auto& p : kAverageFace) out.emplace_back(p.x * size / 3.f, p.y * size / 3.f);
  return out;
}

// Each point's neighbours on the face's triangles (the outer ring excluded).
const std::vector<std::vector<int>>& neighbours() {
  static const std::vector<std::vector<int>> n = [] {
    std::vector<std::vector<int>> out(kMeshPoints);
    for (const auto& t : face_triangles())
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
          if (a != b && t[a] < kMeshPoints && t[b] < kMeshPoints) out[t[a]].push_back(t[b]);
    for (auto& v : out) {
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    return out;
  }();
  return n;
}

// Per point of the mesh: whether it lies on one of the face's own parts (an eye, a brow, the lips,
// the nostrils).
const std::vector<char>& part_points() {
  static const std::vector<char> p = [] {
    std::vector<char> out(kMeshPoints, 0);
    for (const auto* group : {&kRightEye, &kLeftEye, &kRightBrow, &kLeftBrow, &kLips, &kNostrils})
      for (int i : *group) out[static_cast<std::size_t>(i)] = 1;
    return out;
  }();
  return p;
}

// Weights that smooth a field given on the face's points: for each point, its neighbours and
// their normalised Gaussian weights (compressed rows), over the average face.
struct ShapeSmoothing {
  std::vector<int> start, index;
  std::vector<float> weight;
};

const ShapeSmoothing& shape_smoothing() {
  static const ShapeSmoothing w = [] {
    ShapeSmoothing out;
    const std::vector<cv::Point2f> pts = flat_average_face(300.f);
    const std::size_t n = pts.size();
    const cv::Rect2f b = cv::boundingRect(pts);
    const float sigma = kShapeSmoothing * std::max(b.width, b.height);
    const float reach2 = 6.25f * sigma * sigma, k = -0.5f / (sigma * sigma);  // out to 2.5 sigma
    out.start.reserve(n + 1);
    out.start.push_back(0);
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0;
      const std::size_t first = out.index.size();
      for (std::size_t j = 0; j < n; ++j) {
        const cv::Point2f d = pts[i] - pts[j];
        const float d2 = d.dot(d);
        if (d2 > reach2) continue;
        const float v = std::exp(k * d2);
        out.index.push_back(static_cast<int>(j));
        out.weight.push_back(v);
        sum += v;
      }
      for (std::size_t q = first; q < out.weight.size(); ++q) out.weight[q] /= sum;
      out.start.push_back(static_cast<int>(out.index.size()));
    }
    return out;
  }();
  return w;
}

// The matrix that carries a shape change seen on one pose over to another: the change is taken to
// lie in the face's own front plane, seen foreshortened by `from`'s turn and shown as `to` would
// see it. Its stretch is bounded: a photograph seen nearly edge-on tells little about that side.
cv::Matx22f shape_transfer(const FacePose& from, const FacePose& to) {
  const cv::Matx22f a(from.rotation(0, 0), from.rotation(0, 1), from.rotation(1, 0), from.rotation(1, 1));
  const cv::Matx22f b(to.rotation(0, 0), to.rotation(0, 1), to.rotation(1, 0), to.rotation(1, 1));
  cv::Matx21f w;
  cv::Matx22f u, vt;
  cv::SVD::compute(a, w, u, vt);
  const float least = 1.f / kMaxShapeStretch;
  const cv::Matx22f shrink(1.f / std::max(w(0), least), 0.f, 0.f, 1.f / std::max(w(1), least));
  const cv::Matx22f inv = vt.t() * shrink * u.t();
  return b * inv * (to.scale / std::max(1e-6f, from.scale));
}

// Of a triangle's move from `from` to `to` (its corners moving in straight lines), the share at
// which its area first falls to `least` times its area at `from`; 1 when it never does.
float safe_share(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to, const std::array<int, 3>& t,
                 float least) {
  const cv::Point2f e1 = from[t[1]] - from[t[0]], e2 = from[t[2]] - from[t[0]];
  const cv::Point2f f1 = (to[t[1]] - to[t[0]]) - e1, f2 = (to[t[2]] - to[t[0]]) - e2;
  const float a = e1.cross(e2);
  if (a == 0.f) return 1.f;
  // area(s) / area(0) = 1 + b s + c s^2.
  const float b = (e1.cross(f2) + f1.cross(e2)) / a, c = f1.cross(f2) / a, k = 1.f - least;
  float s = 2.f;
  if (std::abs(c) < 1e-7f) {
    if (b < 0.f) s = -k / b;
  } else {
    const float disc = b * b - 4.f * c * k;
    if (disc >= 0.f) {
      const float r = std::sqrt(disc);
      for (float root : {(-b - r) / (2.f * c), (-b + r) / (2.f * c)})
        if (root > 0.f) s = std::min(s, root);
    }
  }
  return std::min(1.f, s);
}

}  // namespace

int interp_flag(const std::string& interp) {
  if (interp == "bicubic") return cv::INTER_CUBIC;
  if (interp == "lanczos4") return cv::INTER_LANCZOS4;
  return cv::INTER_LINEAR;
}

std::vector<cv::Point2f> FaceReplacer::placed_shape(const std::vector<cv::Point2f>& ms,
                                                    const std::vector<cv::Point2f>& mt, double morph, double scale,
                                                    double pos_x, double pos_y, const std::vector<float>* previous,
                                                    std::vector<float>* kept) {
  std::vector<cv::Point2f> out(mt);
  if (ms.size() != static_cast<std::size_t>(kMeshPoints) || mt.size() != ms.size()) return out;
  const int n = kMeshPoints;
  // Each face as the average face in its pose plus its own departures from it. The model's
  // departures (its shape: jaw, cheeks, brow height, nose), carried over to the target's pose,
  // replace the target's, as a smooth field: what changes over a short distance (how far the mouth
  // and the eyes are open) stays the target's.
  const FacePose pm = fit_pose(ms), pt = fit_pose(mt);
  const cv::Matx22f carry = shape_transfer(pm, pt);
  std::vector<cv::Point2f> raw(n), diff(n);
  for (int i = 0; i < n; ++i) {
    const cv::Point3f& a = kAverageFace[static_cast<std::size_t>(i)];
    const cv::Point2f dm = ms[i] - pm.project(a), dt = mt[i] - pt.project(a);
    const cv::Vec2f c = carry * cv::Vec2f(dm.x, dm.y);
    raw[i] = cv::Point2f(c[0], c[1]) - dt;
  }
  const ShapeSmoothing& sm = shape_smoothing();
  for (int i = 0; i < n; ++i) {
    cv::Point2f s(0, 0);
    for (int q = sm.start[i]; q < sm.start[i + 1]; ++q) s += sm.weight[q] * raw[sm.index[q]];
    diff[i] = s;
  }
  // The mouth's inner edge and the eyes move as wholes, so that they open and close exactly as
  // the target's.
  for (const auto* group : {&kInnerLips, &kRightEye, &kLeftEye}) {
    cv::Point2f mean(0, 0);
    for (int i : *group) mean += diff[i];
    mean *= 1.f / static_cast<float>(group->size());
    for (int i : *group) diff[i] = mean;
  }
  // Where the shape change would fold a triangle over against the target's own (a thin triangle
  // of a turned face), it is weakened there, and a little around: each triangle takes the share of
  // its move at which it would shrink to kLeastArea of its area on the target (a continuous
  // measure, so the change never snaps from frame to frame), and its corners keep no more than
  // that. Never for the whole face: a triangle still folded after the last round leaves its own
  // corners on the target's.
  const float m = static_cast<float>(std::clamp(morph, 0.0, 1.0));
  std::vector<float> strength(n, m);
  // No point takes back more than kShapeRecovery of the morph per frame from what it kept on the
  // frame before.
  if (previous && previous->size() == static_cast<std::size_t>(n))
    for (int i = 0; i < n; ++i) strength[i] = std::min(strength[i], m * std::min(1.f, (*previous)[i] + kShapeRecovery));
  const auto& tris = face_triangles();
  const std::vector<cv::Point2f> target_ring = with_outer_ring(mt);
  const cv::Rect2f tb = cv::boundingRect(mt);
  const float sliver = 1e-4f * tb.area();
  std::vector<float> cut(n);
  std::vector<char> folded(n);
  auto corner = [n](int v) { return v < n ? v : kFaceOval[static_cast<std::size_t>(v - n)]; };
  for (int round = 0; m > 0.f; ++round) {
    for (int i = 0; i < n; ++i) out[i] = mt[i] + strength[i] * diff[i];
    const std::vector<cv::Point2f> placed_ring = with_outer_ring(out);
    std::fill(cut.begin(), cut.end(), 1.f);
    std::fill(folded.begin(), folded.end(), 0);
    bool weak = false, any_folded = false;
    for (const auto& t : tris) {
      const float at = signed_area2(target_ring, t);
      // A triangle that is a sliver on the target itself has no orientation to keep.
      if (std::abs(at) < sliver) continue;
      const float share = safe_share(target_ring, placed_ring, t, kLeastArea);
      if (share >= 0.999f) continue;
      weak = true;
      const bool over = (at > 0) != (signed_area2(placed_ring, t) > 0);
      any_folded |= over;
      for (int v : t) {
        cut[corner(v)] = std::min(cut[corner(v)], share);
        if (over) folded[corner(v)] = 1;
      }
    }
    if (!weak) break;
    if (round >= kFoldRounds) {
      // Only the corners of what still folds go back to the target's.
      if (!any_folded) break;
      for (int i = 0; i < n; ++i)
        if (folded[i]) strength[i] = 0.f;
      for (int i = 0; i < n; ++i) out[i] = mt[i] + strength[i] * diff[i];
      break;
    }
    const std::vector<float> before = strength;
    for (int i = 0; i < n; ++i) {
      float around = 1.f;
      for (int j : neighbours()[i]) around = std::min(around, cut[j]);
      strength[i] = before[i] * std::min(cut[i], 0.5f + 0.5f * around);
    }
    // The mouth's inner edge and each eye still move as wholes.
    for (const auto* group : {&kInnerLips, &kRightEye, &kLeftEye}) {
      float least = m;
      for (int i : *group) least = std::min(least, strength[i]);
      for (int i : *group) strength[i] = least;
    }
  }
  if (kept) {
    kept->resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) (*kept)[i] = m > 0.f ? strength[i] / m : 1.f;
  }
  const cv::Rect2f b = cv::boundingRect(out);
  const cv::Point2f c(b.x + b.width / 2.f, b.y + b.height / 2.f);
  const float fs = std::max(b.width, b.height);
  const cv::Point2f shift(static_cast<float>(pos_x) * fs, static_cast<float>(pos_y) * fs);
  const float s = static_cast<float>(scale);
  for (auto& p : out) p = c + (p - c) * s + shift;
  return out;
}

const cv::Mat& FaceReplacer::prepared_texture(const std::shared_ptr<const FaceModel>& model, const FrameParams& p) {
  const double key[4] = {p.pre_gamma_r, p.pre_gamma_g, p.pre_gamma_b, p.presharpen};
  if (model == tex_model_ && std::equal(key, key + 4, tex_key_)) return tex_;
  tex_model_ = model;
  std::copy(key, key + 4, tex_key_);
  // The texture, and what a part of the face the photograph sees badly takes from its mirror image
  // (skin), alike.
  cv::Mat lut;
  if (p.pre_gamma_r != 1.0 || p.pre_gamma_g != 1.0 || p.pre_gamma_b != 1.0) {
    lut.create(1, 256, CV_8UC3);
    gamma_lut(lut, 2, p.pre_gamma_r, 0);
    gamma_lut(lut, 1, p.pre_gamma_g, 0);
    gamma_lut(lut, 0, p.pre_gamma_b, 0);
  }
  auto prepare = [&](const cv::Mat& from, cv::Mat& to) {
    if (!lut.empty()) cv::LUT(from, lut, to);
    else to = from.clone();
    if (p.presharpen > 0) {
      cv::Mat blur;
      cv::GaussianBlur(to, blur, cv::Size(0, 0), 1.0 + to.cols / 512.0);
      cv::addWeighted(to, 1.0 + p.presharpen, blur, -p.presharpen, 0, to);
    }
  };
  prepare(model->texture, tex_);
  if (!model->filled.empty()) prepare(model->filled, filled_);
  else filled_.release();
  return tex_;
}

void FaceReplacer::build_mask(const std::vector<cv::Point2f>& placed, const std::vector<cv::Point2f>& target,
                              const FrameParams& p, cv::Point2f origin, float face_size, bool model_mouth_closed) {
  const cv::Size size = cover_.size();
  mask_.create(size, CV_8U);
  if (p.use_dfm_mask || p.use_src_mask) {
    mask_.setTo(255);
    for (const auto* pts : {&placed, &target}) {
      if ((pts == &placed && !p.use_dfm_mask) || (pts == &target && !p.use_src_mask)) continue;
      tmp_.create(size, CV_8U);
      tmp_.setTo(0);
      std::vector<std::vector<cv::Point>> poly{
          shrunk_outline(*pts, p.upper_face_shrink, p.lower_face_shrink, origin, face_size)};
      cv::fillPoly(tmp_, poly, cv::Scalar(255), cv::LINE_8);
      cv::bitwise_and(mask_, tmp_, mask_);
    }
  } else {
    // Neither outline: the whole area the model's face covers.
    cover_.copyTo(mask_);
  }
  const float unit = face_size / kMaskUnit;
  const int erode = cvRound(std::abs(p.erode_amount) * unit);
  morph_mask(mask_, p.erode_amount >= 0 ? cv::MORPH_ERODE : cv::MORPH_DILATE, erode, kernel_);
  // The blur must not reach pixels the texture does not cover: cut the mask back by its radius
  // (an erosion by a disc, through the distance to the nearest uncovered pixel: cheaper than a
  // large kernel).
  const int blur = cvRound(std::max(0, p.blur_amount) * unit);
  cv::distanceTransform(cover_, dist_, cv::DIST_L2, cv::DIST_MASK_3);
  cv::compare(dist_, static_cast<double>(blur / 2 + 1), hard_, cv::CMP_GT);
  cv::bitwise_and(mask_, hard_, mask_);
  if (blur > 0) {
    const int k = (blur / 2) * 2 + 1;
    cv::GaussianBlur(mask_, mask_, cv::Size(k, k), 0, 0, cv::BORDER_CONSTANT);
  }
  // The model's own mask (no hair or hat of the photograph, the forehead's top coming in over a
  // band, nothing the photograph does not show) is soft already.
  if (!model_skin_.empty()) cv::multiply(mask_, model_skin_, mask_, 1.0 / 255.0);
  // The original's open mouth stays: all of it (teeth) or its lower half (tongue). A model with a
  // closed mouth has no inside to show: the frame's own mouth shows through.
  const bool whole_mouth = p.keep_teeth || model_mouth_closed;
  if (whole_mouth || p.keep_tongue) {
    std::vector<cv::Point> mouth;
    if (whole_mouth) {
      mouth = polygon_of(target, kInnerLips, origin);
    } else {
      mouth.emplace_back(cv::Point(cvRound(target[kMouthLeftCorner].x - origin.x), cvRound(target[kMouthLeftCorner].y - origin.y)));
      for (const auto& [u, l] : kInnerLipPairs) {
        const cv::Point2f mid = (target[u] + target[l]) * 0.5f - origin;
        mouth.emplace_back(cvRound(mid.x), cvRound(mid.y));
      }
      for (std::size_t i = 10; i < kInnerLips.size(); ++i) {
        const cv::Point2f q = target[kInnerLips[i]] - origin;
        mouth.emplace_back(cvRound(q.x), cvRound(q.y));
      }
    }
    if (cv::contourArea(mouth) > 0.0005 * face_size * face_size) {
      tmp_.create(size, CV_8U);
      tmp_.setTo(0);
      cv::fillPoly(tmp_, std::vector<std::vector<cv::Point>>{mouth}, cv::Scalar(255), cv::LINE_8);
      const int r = std::max(1, cvRound(2 * unit));
      cv::GaussianBlur(tmp_, tmp_, cv::Size(2 * r + 1, 2 * r + 1), 0);
      cv::subtract(mask_, tmp_, mask_);
    }
  }
}

void FaceReplacer::skin_region(const std::vector<cv::Point2f>& target, cv::Point2f origin, float face_size) {
  skin_.create(cover_.size(), CV_8U);
  draw_skin_region(skin_, target, origin, face_size);
}

void FaceReplacer::warp(const FaceModel& model, const cv::Mat& tex, cv::Point2f origin, const FrameParams& p) {
  const cv::Size size = cover_.size();
  map_x_.create(size, CV_32F);
  map_y_.create(size, CV_32F);
  map_x_.setTo(-16.f);
  map_y_.setTo(-16.f);
  cover_.setTo(0);
  // A photograph that shows part of the face badly: each pixel also gets the place of its mirror
  // image in the texture, how much of its own place it takes, and how far the face shows there.
  const bool mirrored = model.mirrored && model.own.size() == placed_.size();
  // How far the face shows at each point: not where the photograph sees neither side, not at the
  // ring around the face, and fading where the target shows a part far larger than the photograph
  // does (the side of a face the photograph sees edge-on, on a target turned towards it).
  const auto& tris = model.triangles;
  shown_at_.assign(placed_.size(), 1.f);
  if (model.shown.size() == placed_.size() && model.texture_area.size() == tris.size()) {
    const FacePose pose = fit_pose(std::vector<cv::Point2f>(placed_.begin(), placed_.begin() + kMeshPoints));
    const float unit = 1.f / std::max(1e-6f, pose.scale * pose.scale);
    std::vector<float> sum(placed_.size(), 0.f), count(placed_.size(), 0.f);
    // The face's own parts always show, and so does the skin right round them (a smiling photo's
    // thin lips and the skin above them are drawn out on a closed mouth): an eye or the lips faded
    // out would show the frame's own through the model's face.
    const std::vector<char>& part = part_points();
    for (std::size_t k = 0; k < tris.size(); ++k) {
      // (The ring's triangles carry no texture of their own.)
      if (std::max({tris[k][0], tris[k][1], tris[k][2]}) >= kMeshPoints) continue;
      const float shown_area = signed_area2(placed_, tris[k]) * unit;
      const float grow = shown_area / std::max(1e-4f, model.texture_area[k]);
      const bool by_part = part[tris[k][0]] || part[tris[k][1]] || part[tris[k][2]];
      const float keep = shown_area <= 0.f || by_part ? 1.f : 1.f - smoothstep(kMagnifyFrom, kMagnifyTo, grow);
      for (int i : tris[k]) sum[i] += keep, count[i] += 1.f;
    }
    for (std::size_t i = 0; i < placed_.size(); ++i)
      shown_at_[i] = i < part.size() && part[i] ? 1.f : model.shown[i] * (count[i] > 0 ? sum[i] / count[i] : 1.f);
  }
  const bool fading = std::any_of(shown_at_.begin(), shown_at_.end(), [](float v) { return v < 1.f; });
  if (mirrored) {
    mirror_x_.create(size, CV_32F);
    mirror_y_.create(size, CV_32F);
    own_.create(size, CV_32F);
    mirror_x_.setTo(-16.f);
    mirror_y_.setTo(-16.f);
    own_.setTo(1.f);
  }
  if (fading) {
    shown_.create(size, CV_32F);
    shown_.setTo(1.f);
  }
  // Where each point takes its colour from: the ring around the face takes the outline's, so that
  // the mask's soft edge, fading out over the ring, shows the face's own edge drawn out and
  // nothing of what lies beyond it in the photograph (background, a black border).
  auto source = [&](int i) { return model.warp_points[i < kMeshPoints ? i : kFaceOval[i - kMeshPoints]]; };
  // Triangles the target turns away (behind the nose of a turned face) first, the others from the
  // back of the face to its front.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& t : tris) {
      if ((signed_area2(placed_, t) < 0) != (pass == 0)) continue;
      const cv::Point2f d[3] = {placed_[t[0]] - origin, placed_[t[1]] - origin, placed_[t[2]] - origin};
      const cv::Point2f s[3] = {source(t[0]), source(t[1]), source(t[2])};
      cv::Point2f r[3];
      float own[3] = {1.f, 1.f, 1.f}, shown[3] = {1.f, 1.f, 1.f};
      for (int k = 0; k < 3; ++k) {
        if (mirrored) r[k] = source(mirror_point(t[k])), own[k] = model.own[t[k]];
        if (fading) shown[k] = shown_at_[t[k]];
      }
      for_each_pixel_in(d, size, [&](int x, int y, float w0, float w1, float w2) {
        map_x_.at<float>(y, x) = w0 * s[0].x + w1 * s[1].x + w2 * s[2].x;
        map_y_.at<float>(y, x) = w0 * s[0].y + w1 * s[1].y + w2 * s[2].y;
        cover_.at<uchar>(y, x) = 255;
        if (mirrored) {
          mirror_x_.at<float>(y, x) = w0 * r[0].x + w1 * r[1].x + w2 * r[2].x;
          mirror_y_.at<float>(y, x) = w0 * r[0].y + w1 * r[1].y + w2 * r[2].y;
          own_.at<float>(y, x) = w0 * own[0] + w1 * own[1] + w2 * own[2];
        }
        if (fading) shown_.at<float>(y, x) = w0 * shown[0] + w1 * shown[1] + w2 * shown[2];
      });
    }
  const int interp = interp_flag(p.interp);
  cv::remap(tex, warped_, map_x_, map_y_, interp, cv::BORDER_REPLICATE);
  if (p.use_dfm_mask && !model.skin.empty())
    cv::remap(model.skin, model_skin_, map_x_, map_y_, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
  else
    model_skin_.release();
  if (mirrored) {
    // Blend the two by how much each pixel takes from its own place. The mirror image gives skin
    // only: what is not the face's plain skin or its own parts there (hair, a hat, a drawn line, a
    // dark shadow) was filled from the skin around it when the texture was prepared, so nothing
    // of it is repeated on this side, and the face stays whole. So does the own place, as far as
    // the mirror image is taken.
    const cv::Mat& filled = filled_.empty() ? tex : filled_;
    cv::remap(filled, mirror_face_, mirror_x_, mirror_y_, interp, cv::BORDER_REPLICATE);
    cv::remap(filled, own_filled_, map_x_, map_y_, interp, cv::BORDER_REPLICATE);
    // The model's own mask leaves out the hair hanging into the face where each place is taken:
    // at the own place as far as it is, at the mirror image for the rest (a brim or a strand hanging
    // over the side the photograph shows well is not put on the other side, neither as itself nor
    // as skin guessed over a wide patch: the face fades softly to the frame's own there). The
    // forehead's top stays as it is.
    const bool masked = !model_skin_.empty() && !model.forehead.empty() && !model.hanging.empty();
    if (masked) {
      cv::remap(model.forehead, own_forehead_, map_x_, map_y_, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
      cv::remap(model.hanging, mirror_hanging_, mirror_x_, mirror_y_, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    }

    for (int y = 0; y < size.height; ++y) {
      const float* w = own_.ptr<float>(y);
      cv::Vec3b* a = warped_.ptr<cv::Vec3b>(y);
      const cv::Vec3b* f = own_filled_.ptr<cv::Vec3b>(y);
      const cv::Vec3b* b = mirror_face_.ptr<cv::Vec3b>(y);
      uchar* ka = masked ? model_skin_.ptr<uchar>(y) : nullptr;
      const uchar* kb = masked ? own_forehead_.ptr<uchar>(y) : nullptr;
      const uchar* kh = masked ? mirror_hanging_.ptr<uchar>(y) : nullptr;
      for (int x = 0; x < size.width; ++x) {
        if (w[x] >= 1.f) continue;
        // Out of 256: the own place's share, and of that the share of its texel as it is.
        const int k = std::clamp(cvRound(w[x] * 256.f), 0, 256);
        const int t = cvRound(256.f * smoothstep(0.5f, 1.f, w[x]));
        for (int c = 0; c < 3; ++c) {
          const int own = (a[x][c] * t + f[x][c] * (256 - t) + 128) >> 8;
          a[x][c] = static_cast<uchar>((own * k + b[x][c] * (256 - k) + 128) >> 8);
        }
        if (ka) {
          const int mirror = (kb[x] * (255 - kh[x]) + 127) / 255;
          ka[x] = static_cast<uchar>((ka[x] * k + mirror * (256 - k) + 128) >> 8);
        }
      }
    }
  }
  if (fading) {
    if (model_skin_.empty()) {
      model_skin_.create(size, CV_8U);
      model_skin_.setTo(255);
    }
    for (int y = 0; y < size.height; ++y) {
      const float* v = shown_.ptr<float>(y);
      uchar* k = model_skin_.ptr<uchar>(y);
      for (int x = 0; x < size.width; ++x)
        if (v[x] < 1.f) k[x] = static_cast<uchar>(k[x] * std::max(0.f, v[x]) + 0.5f);
    }
  }
}

void FaceReplacer::next_frame() {
  shapes_before_.swap(shapes_now_);
  shapes_now_.clear();
}

void FaceReplacer::forget() {
  shapes_before_.clear();
  shapes_now_.clear();
}

cv::Rect FaceReplacer::replace(const std::shared_ptr<const FaceModel>& model, const std::vector<cv::Point2f>& target,
                               const FrameParams& p, cv::Mat& out) {
  region_ = {};
  if (!model || model->points.size() != target.size() || target.size() != static_cast<std::size_t>(kMeshPoints))
    return {};
  const cv::Mat& tex = prepared_texture(model, p);
  // The same face on the frame before: about the same place and size.
  const cv::Rect2f target_box = cv::boundingRect(target);
  const cv::Point2f centre(target_box.x + target_box.width / 2.f, target_box.y + target_box.height / 2.f);
  const float size = std::max(target_box.width, target_box.height);
  const KeptShape* before = nullptr;
  for (const KeptShape& k : shapes_before_) {
    const float d = static_cast<float>(cv::norm(k.centre - centre));
    if (d < 0.25f * size && k.size > 0.75f * size && k.size < 1.33f * size &&
        (!before || d < cv::norm(before->centre - centre)))
      before = &k;
  }
  KeptShape now{centre, size, {}};
  placed_ = placed_shape(model->points, target, p.morph_factor, p.face_scale, p.face_pos_x, p.face_pos_y,
                         before ? &before->kept : nullptr, &now.kept);
  if (shapes_now_.size() < kMaxKeptShapes) shapes_now_.push_back(std::move(now));
  // A closed mouth on the target closes the placed lips as well: the inside of an open model mouth
  // (its teeth) would otherwise show as a sliver between them.
  {
    std::vector<cv::Point2f> lips;
    for (int i : kInnerLips) lips.push_back(target[i]);
    const cv::Rect2f tb = cv::boundingRect(target);
    if (std::abs(cv::contourArea(lips)) < kClosedMouth * tb.area())
      for (const auto& [u, l] : kInnerLipPairs) placed_[u] = placed_[l] = (placed_[u] + placed_[l]) * 0.5f;
  }
  const cv::Rect2f face_box = cv::boundingRect(placed_);
  const float face_size = std::max(face_box.width, face_box.height);
  placed_ = with_outer_ring(placed_);
  const cv::Rect2f area = cv::boundingRect(placed_);
  cv::Rect roi(cvFloor(area.x) - 2, cvFloor(area.y) - 2, cvCeil(area.width) + 5, cvCeil(area.height) + 5);
  roi &= cv::Rect(0, 0, out.cols, out.rows);
  if (roi.width < 4 || roi.height < 4 || face_size < 4) return {};
  const cv::Point2f origin(static_cast<float>(roi.x), static_cast<float>(roi.y));
  region_ = roi;

  // Where each pixel of the region takes its colour from in the texture.
  cover_.create(roi.size(), CV_8U);
  warp(*model, tex, origin, p);

  build_mask(placed_, target, p, origin, face_size, model->mouth_open < kClosedMouth);
  cv::Mat frame_roi = out(roi);
  // The face takes the scene's light in every mode; "rct" also takes its colour.
  skin_region(target, origin, face_size);
  cv::bitwise_and(skin_, cover_, skin_);
  // Only where the face will show.
  const cv::Rect shown = cv::boundingRect(mask_);
  if (!shown.empty()) {
    cv::Mat face_part = warped_(shown);
    match_colour(face_part, frame_roi(shown), skin_(shown), p.color_transfer == "rct", colour_);
  }
  const double step = p.color_compression > 0 ? 1.0 + p.color_compression : 0.0;
  if (p.post_gamma_r != 1.0 || p.post_gamma_g != 1.0 || p.post_gamma_b != 1.0 || step > 1.0) {
    cv::Mat lut(1, 256, CV_8UC3);
    gamma_lut(lut, 2, p.post_gamma_r, step);
    gamma_lut(lut, 1, p.post_gamma_g, step);
    gamma_lut(lut, 0, p.post_gamma_b, step);
    cv::LUT(warped_, lut, warped_);
  }
  if (p.superres == "cf") {
    cv::GaussianBlur(warped_, tmp_, cv::Size(0, 0), std::max(0.8, face_size / 300.0));
    cv::addWeighted(warped_, 1.6, tmp_, -0.6, 0, warped_);
  }

  // Blend: out = face * a + out * (1 - a), a = mask * opacity.
  const int op = cvRound(std::clamp(p.face_opacity, 0.0, 1.0) * 256.0);
  if (op == 0) return {};
  for (int y = 0; y < roi.height; ++y) {
    const uchar* m = mask_.ptr<uchar>(y);
    const uchar* f = warped_.ptr<uchar>(y);
    uchar* o = frame_roi.ptr<uchar>(y);
    for (int x = 0; x < roi.width; ++x) {
      const int a = (m[x] * op) >> 8;
      if (a == 0) continue;
      for (int c = 0; c < 3; ++c) {
        const int i = 3 * x + c;
        o[i] = static_cast<uchar>((f[i] * a + o[i] * (255 - a) + 127) / 255);
      }
    }
  }
  return roi;
}

}  // namespace velm::faceeng
