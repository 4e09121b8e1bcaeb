#include "face_photos/face_photos.h"

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/model_reader/face_nets.h"

namespace velm::facephotos {
namespace {

using faceeng::kFaceOval;

constexpr float kPi = 3.14159265f;

cv::Point2f xy(const cv::Point3f& p) { return {p.x, p.y}; }

// A face's frame on the forehead: the top of the outline, the brows' mean point, the unit vectors
// along the brows and up, the face's width (cheek to cheek) and the forehead's height (outline top
// to brows).
struct Forehead {
  cv::Point2f top, brow, along, up;
  float width = 0, height = 0;
  cv::Point2f at(float u, float v) const { return top + along * u - up * v; }  // v grows downwards
};

Forehead forehead_of(const std::vector<cv::Point2f>& pts) {
  Forehead f;
  f.brow = faceeng::brow_line(pts, &f.up);
  f.along = cv::Point2f(-f.up.y, f.up.x);
  f.top = pts[10];
  f.width = static_cast<float>(cv::norm(pts[454] - pts[234]));
  f.height = std::max(1.f, (f.top - f.brow).dot(f.up));
  return f;
}

// Alpha-blends `layer` over `img` where `alpha` (8-bit) says.
void blend_over(cv::Mat& img, const cv::Mat& layer, const cv::Mat& alpha) {
  for (int y = 0; y < img.rows; ++y) {
    cv::Vec3b* o = img.ptr<cv::Vec3b>(y);
    const cv::Vec3b* l = layer.ptr<cv::Vec3b>(y);
    const uchar* a = alpha.ptr<uchar>(y);
    for (int x = 0; x < img.cols; ++x)
      for (int c = 0; c < 3; ++c) o[x][c] = static_cast<uchar>((l[x][c] * a[x] + o[x][c] * (255 - a[x]) + 127) / 255);
  }
}

}  // namespace

std::string person(const std::string& name) {
  for (const char* who : {"astronaut", "hopper", "camera"})
    if (name.find(who) != std::string::npos) return who;
  return name;
}

PhotoMaker::PhotoMaker(const std::string& model_dir, const std::string& data_dir, const std::string& work_dir)
    : data_dir_(data_dir), work_dir_(work_dir) {
  nets_ = faceeng::make_real_face_nets(model_dir);
  landmarker_ = face::FaceLandmarker::create(model_dir + "/face_landmark.tflite");
  if (!landmarker_) throw std::runtime_error("no landmark network in " + model_dir);
}

PhotoMaker::~PhotoMaker() = default;

cv::Mat PhotoMaker::portrait(const std::string& name) const {
  cv::Mat img = cv::imread(data_dir_ + "/" + name + ".jpg", cv::IMREAD_COLOR);
  if (img.empty()) throw std::runtime_error("no test portrait " + name);
  return img;
}

std::vector<cv::Point3f> PhotoMaker::face_3d(const cv::Mat& img) {
  // The same picture comes back often (a portrait turned, given hair, cut out): found once.
  const cv::Scalar sum = cv::sum(img);
  const std::string key = std::to_string(img.cols) + "x" + std::to_string(img.rows) + ":" + std::to_string(sum[0]) +
                          "," + std::to_string(sum[1]) + "," + std::to_string(sum[2]);
  const auto known = faces_.find(key);
  if (known != faces_.end()) return known->second;
  std::vector<cv::Point3f> out;
  const faceeng::FacePoints found = faceeng::largest_face(*nets_, img, 0.5f);
  if (found.points.size() == static_cast<std::size_t>(faceeng::kMeshPoints)) {
    const faceeng::FaceCrop c = faceeng::crop_from_points(found.points, faceeng::kLandmarkCropScale);
    const face::Landmarks l = landmarker_->run(img, c.center, c.size, c.angle);
    for (std::size_t i = 0; i < l.points.size() && i < l.depth.size(); ++i)
      out.emplace_back(l.points[i].x, l.points[i].y, l.depth[i]);
  }
  faces_[key] = out;
  return out;
}

cv::Mat PhotoMaker::turned(const cv::Mat& img, float yaw, float pitch, float roll) {
  const std::vector<cv::Point3f> face = face_3d(img);
  if (face.empty()) throw std::runtime_error("no face to turn");
  // The face turns in space about a point behind its rim. Around it, rings carry the head (hair,
  // ears) along as the outline moves, less and less outwards, and the picture's border stays.
  cv::Point2f c(0, 0);
  float rim_depth = 0;
  for (int i : kFaceOval) c += xy(face[i]), rim_depth += face[i].z;
  c *= 1.f / kFaceOval.size();
  rim_depth /= kFaceOval.size();
  const float width = static_cast<float>(cv::norm(xy(face[454]) - xy(face[234])));
  const cv::Point3f pivot(c.x, c.y, rim_depth + 0.2f * width);
  const float a = yaw * kPi / 180.f, b = pitch * kPi / 180.f, g = roll * kPi / 180.f;
  const cv::Matx33f ry(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
  const cv::Matx33f rx(1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b));
  const cv::Matx33f rz(std::cos(g), -std::sin(g), 0, std::sin(g), std::cos(g), 0, 0, 0, 1);
  const cv::Matx33f r = rz * rx * ry;
  std::vector<cv::Point2f> src, dst;
  std::vector<float> depth;
  for (const auto& p : face) {
    const cv::Vec3f q = r * cv::Vec3f(p.x - pivot.x, p.y - pivot.y, p.z - pivot.z);
    src.push_back(xy(p));
    dst.emplace_back(q[0] + pivot.x, q[1] + pivot.y);
    depth.push_back(q[2] + pivot.z);
  }
  const float rings[][2] = {{1.15f, 1.f}, {1.35f, 0.85f}, {1.6f, 0.45f}};
  float reach = 0;
  for (const auto& [scale, w] : rings)
    for (int i : kFaceOval) {
      const cv::Point2f q = c + (xy(face[i]) - c) * scale;
      src.push_back(q);
      dst.push_back(q + (dst[i] - src[i]) * w);
      reach = std::max(reach, static_cast<float>(cv::norm(q - c)));
    }
  const int steps = 6;
  for (int gy = 0; gy <= steps; ++gy)
    for (int gx = 0; gx <= steps; ++gx) {
      const cv::Point2f q(gx * (img.cols - 1.f) / steps, gy * (img.rows - 1.f) / steps);
      const bool border = gx == 0 || gy == 0 || gx == steps || gy == steps;
      if (!border && cv::norm(q - c) < 1.2f * reach) continue;
      src.push_back(q);
      dst.push_back(q);
    }
  // Two layers. Behind: the head around the face (the outline, the rings and the border). In
  // front: the face, each pixel nearest the camera winning, fading out where it turns away from
  // the camera, so that its edge against the hair behind it is soft.
  const int n_face = static_cast<int>(face.size());
  std::vector<cv::Point2f> around;
  std::vector<int> index;
  for (int i : kFaceOval) around.push_back(src[i]), index.push_back(i);
  for (std::size_t i = face.size(); i < src.size(); ++i) around.push_back(src[i]), index.push_back(static_cast<int>(i));
  std::vector<std::array<int, 3>> back;
  for (const auto& t : faceeng::delaunay_triangles(around)) back.push_back({index[t[0]], index[t[1]], index[t[2]]});
  cv::Mat map_x(img.size(), CV_32F), map_y(img.size(), CV_32F);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      map_x.at<float>(y, x) = static_cast<float>(x);
      map_y.at<float>(y, x) = static_cast<float>(y);
    }
  for (const auto& t : back) {
    const cv::Point2f d[3] = {dst[t[0]], dst[t[1]], dst[t[2]]};
    const cv::Point2f s[3] = {src[t[0]], src[t[1]], src[t[2]]};
    faceeng::map_triangle(d, s, map_x, map_y, nullptr);
  }
  cv::Mat behind;
  cv::remap(img, behind, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  // How squarely each face point looks at the camera: its normal in space (the sum of its
  // triangles' normals, which weighs each by its area), turned.
  std::vector<std::array<int, 3>> front;
  for (const auto& t : faceeng::face_triangles())
    if (t[0] < n_face && t[1] < n_face && t[2] < n_face) front.push_back(t);
  std::vector<cv::Vec3f> normal(face.size(), cv::Vec3f(0, 0, 0));
  for (const auto& t : front) {
    const cv::Point3f& p0 = face[t[0]];
    const cv::Point3f n = (face[t[1]] - p0).cross(face[t[2]] - p0);
    for (int i : t) normal[i] += cv::Vec3f(n.x, n.y, n.z);
  }
  std::vector<float> facing(face.size(), 0.f);
  for (std::size_t i = 0; i < face.size(); ++i) {
    const cv::Vec3f n = r * normal[i];
    facing[i] = n[2] / std::max(1e-6f, static_cast<float>(cv::norm(n)));
  }
  cv::Mat zbuf(img.size(), CV_32F, cv::Scalar(1e9f)), alpha(img.size(), CV_32F, cv::Scalar(0.f));
  for (const auto& t : front) {
    // A triangle seen from its back (a thin one at the rim, or behind the nose) only fills what no
    // other covers.
    const float behind_all = faceeng::signed_area2(dst, t) <= 0 ? 4.f * width : 0.f;
    const cv::Point2f d[3] = {dst[t[0]], dst[t[1]], dst[t[2]]};
    const cv::Point2f s[3] = {src[t[0]], src[t[1]], src[t[2]]};
    faceeng::for_each_pixel_in(d, img.size(), [&](int x, int y, float w0, float w1, float w2) {
      const float z = w0 * depth[t[0]] + w1 * depth[t[1]] + w2 * depth[t[2]] + behind_all;
      if (z >= zbuf.at<float>(y, x)) return;
      zbuf.at<float>(y, x) = z;
      map_x.at<float>(y, x) = w0 * s[0].x + w1 * s[1].x + w2 * s[2].x;
      map_y.at<float>(y, x) = w0 * s[0].y + w1 * s[1].y + w2 * s[2].y;
      const float f = w0 * facing[t[0]] + w1 * facing[t[1]] + w2 * facing[t[2]];
      alpha.at<float>(y, x) = behind_all > 0 ? 0.f : faceeng::smoothstep(-0.05f, 0.12f, f);
    });
  }
  cv::Mat out;
  cv::remap(img, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  // The edge of the face seen along its mesh is ragged where thin triangles at the rim turn
  // away one by one: the thin teeth are taken off, and the edge softened by a pixel or two.
  const int tooth = std::max(1, cvRound(0.035f * width));
  cv::morphologyEx(alpha, alpha, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * tooth + 1, 2 * tooth + 1)));
  cv::GaussianBlur(alpha, alpha, cv::Size(0, 0), std::max(0.8f, 0.012f * width));
  for (int y = 0; y < out.rows; ++y) {
    cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
    const cv::Vec3b* b = behind.ptr<cv::Vec3b>(y);
    const float* a = alpha.ptr<float>(y);
    for (int x = 0; x < out.cols; ++x)
      for (int c = 0; c < 3; ++c) o[x][c] = cv::saturate_cast<uchar>(o[x][c] * a[x] + b[x][c] * (1.f - a[x]));
  }
  return out;
}

cv::Mat PhotoMaker::filtered(const cv::Mat& img, const std::string& filter) {
  const std::string in = work_dir_ + "/in" + std::to_string(files_) + ".png";
  const std::string out = work_dir_ + "/out" + std::to_string(files_++) + ".png";
  if (!cv::imwrite(in, img)) throw std::runtime_error("cannot write " + in);
  QProcess ff;
  ff.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-i", QString::fromStdString(in), "-vf",
                      QString::fromStdString(filter), "-frames:v", "1", QString::fromStdString(out)});
  if (!ff.waitForFinished(120000) || ff.exitCode() != 0)
    throw std::runtime_error("ffmpeg failed on " + filter + ": " + ff.readAllStandardError().toStdString());
  cv::Mat result = cv::imread(out, cv::IMREAD_COLOR);
  if (result.empty()) throw std::runtime_error("ffmpeg wrote no picture for " + filter);
  return result;
}

Photo PhotoMaker::with_hair(const std::string& name, const cv::Mat& img, Hair hair) {
  const std::vector<cv::Point3f> face = face_3d(img);
  if (face.empty()) throw std::runtime_error("no face in " + name);
  std::vector<cv::Point2f> pts;
  for (const auto& p : face) pts.push_back(xy(p));
  const Forehead f = forehead_of(pts);
  // The hair comes from the astronaut's head above her forehead, the hat from the demo portrait's
  // navy hat above hers.
  const bool hat = hair == Hair::Brim;
  const cv::Mat donor = portrait(hat ? "grace_hopper" : "astronaut");
  std::vector<cv::Point2f> donor_pts;
  for (const auto& p : face_3d(donor)) donor_pts.push_back(xy(p));
  if (donor_pts.empty()) throw std::runtime_error("no face in the hair's portrait");
  const Forehead d = forehead_of(donor_pts);
  // On this face: from `top_v` above the outline's top down to `edge` (in forehead heights below
  // it), `half` face widths either side of the middle.
  const float edge = (hair == Hair::Brim ? 0.5f : hair == Hair::Strands ? 0.75f : 0.6f) * f.height;
  const float top_v = hat ? -0.55f * f.width : -0.3f * f.height, half = hat ? 0.6f : 0.62f;
  // The donor's patch at the same scale (face widths), ending just above her forehead; of the hat,
  // its dark band above the brim, stretched over the whole hat.
  const float s = d.width / f.width, tall = hat ? 0.2f * d.width : (edge - top_v) * s;
  const float bottom = hat ? -0.08f * d.height : -0.1f * d.height;
  const float wide = hat ? 0.45f : half;
  const cv::Point2f from[3] = {d.at(-wide * d.width, bottom - tall), d.at(wide * d.width, bottom - tall),
                               d.at(-wide * d.width, bottom)};
  const cv::Point2f to[3] = {f.at(-half * f.width, top_v), f.at(half * f.width, top_v), f.at(-half * f.width, edge)};
  cv::Mat layer;
  cv::warpAffine(donor, layer, cv::getAffineTransform(from, to), img.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  // Where it lies: rounded at the top like a head, its lower edge as the kind of hair has it.
  cv::Mat alpha = cv::Mat::zeros(img.size(), CV_8U);
  auto P = [&](float u, float v) {
    const cv::Point2f q = f.at(u, v);
    return cv::Point(cvRound(q.x), cvRound(q.y));
  };
  const float left = -half * f.width, right = half * f.width;
  // The outline of a head (or a hat) above `lower`: narrowing towards the top.
  auto body = [&](float lower) {
    const float tall = lower - top_v;
    const float side[][2] = {{half, lower}, {half, lower - 0.3f * tall}, {0.45f, top_v + 0.1f * tall}, {0.25f, top_v}};
    std::vector<cv::Point> poly;
    for (const auto& q : side) poly.push_back(P(q[0] * f.width, q[1]));
    for (int k = 3; k >= 0; --k) poly.push_back(P(-side[k][0] * f.width, side[k][1]));
    cv::fillPoly(alpha, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255), cv::LINE_AA);
  };
  cv::RNG rng(31);
  switch (hair) {
    case Hair::Fringe:
    case Hair::Brim: {
      body(0.f);
      // A fringe's lower edge waves a little; a brim's is straight.
      std::vector<cv::Point> poly{P(left, 0.f), P(right, 0.f)};
      for (int k = 0; k <= 40; ++k) {
        const float u = right - (right - left) * k / 40.f;
        const float wave = hair == Hair::Fringe ? 0.08f * f.height * std::sin(u / f.width * 19.f) : 0.f;
        poly.push_back(P(u, edge + wave));
      }
      cv::fillPoly(alpha, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255), cv::LINE_AA);
      break;
    }
    case Hair::Curls: {
      // Hair down to a row of curls.
      const float r = 0.06f * f.width;
      body(edge - r);
      for (float u = left + r; u <= right - r; u += 1.3f * r) {
        const cv::Point2f q = f.at(u + rng.uniform(-0.2f, 0.2f) * r, edge - r + rng.uniform(-0.3f, 0.3f) * r);
        cv::circle(alpha, cv::Point(cvRound(q.x), cvRound(q.y)), cvRound(r), cv::Scalar(255), cv::FILLED, cv::LINE_AA);
      }
      break;
    }
    case Hair::Strands: {
      // The hair down to the outline's top, and strands hanging from it, skin between them.
      body(0.f);
      const int thick = std::max(2, cvRound(0.022f * f.width));
      for (float u = left + 0.1f * f.width; u <= right - 0.1f * f.width; u += 0.055f * f.width) {
        const float len = rng.uniform(0.6f, 1.f) * edge, bend = rng.uniform(-0.06f, 0.06f) * f.width;
        std::vector<cv::Point> strand;
        for (int k = 0; k <= 8; ++k) strand.push_back(P(u + bend * k * k / 64.f, -0.05f * f.height + len * k / 8.f));
        cv::polylines(alpha, std::vector<std::vector<cv::Point>>{strand}, false, cv::Scalar(255), thick, cv::LINE_AA);
      }
      break;
    }
  }
  // Hair's edge is a little soft.
  cv::GaussianBlur(alpha, alpha, cv::Size(0, 0), 0.8);
  Photo p{name, "hair", img.clone(), alpha, img};
  blend_over(p.image, layer, alpha);
  return p;
}

cv::Mat PhotoMaker::on_backdrop(const cv::Mat& img) {
  const std::vector<cv::Point3f> face = face_3d(img);
  if (face.empty()) throw std::runtime_error("no face to cut out");
  // The hull of all the face's points: on a turned face the near cheek reaches past the outline.
  std::vector<cv::Point2f> pts, hull;
  for (const auto& p : face) pts.push_back(xy(p));
  cv::convexHull(pts, hull);
  std::vector<cv::Point> corners;
  for (const auto& q : hull) corners.emplace_back(cvRound(q.x), cvRound(q.y));
  cv::Mat keep = cv::Mat::zeros(img.size(), CV_8U);
  cv::fillConvexPoly(keep, corners, cv::Scalar(255), cv::LINE_AA);
  cv::Mat out = img.clone();
  blend_over(out, cv::Mat(img.size(), CV_8UC3, kBackdrop), 255 - keep);
  return out;
}

Photo PhotoMaker::with_shine(const std::string& name, const cv::Mat& img) {
  const std::vector<cv::Point3f> face = face_3d(img);
  if (face.empty()) throw std::runtime_error("no face in " + name);
  std::vector<cv::Point2f> pts;
  for (const auto& p : face) pts.push_back(xy(p));
  const Forehead f = forehead_of(pts);
  // A light reflected just below the hairline: an elongated glow towards white.
  const cv::Point2f c = f.at(0.1f * f.width, 0.35f * f.height);
  cv::Mat glow = cv::Mat::zeros(img.size(), CV_32F);
  const float su = 0.18f * f.width, sv = 0.16f * f.height;
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const cv::Point2f q = cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - c;
      const float u = q.dot(f.along) / su, v = q.dot(f.up) / sv;
      glow.at<float>(y, x) = 0.85f * std::exp(-0.5f * (u * u + v * v));
    }
  Photo p{name, "shine", img.clone(), cv::Mat(), img};
  glow.convertTo(p.added, CV_8U, 255.0);
  const cv::Mat white(img.size(), CV_8UC3, cv::Scalar(250, 252, 255));
  blend_over(p.image, white, p.added);
  return p;
}

std::vector<Photo> PhotoMaker::marked_turns() {
  const cv::Mat head = turned(portrait("astronaut"), -30, 0);
  std::vector<cv::Point2f> pts;
  for (const auto& p : face_3d(head)) pts.push_back(xy(p));
  if (pts.empty()) throw std::runtime_error("no face on the turned head");
  const Forehead f = forehead_of(pts);
  // The side the photograph sees well reaches further from the nose's tip; its cheek's edge and temple.
  const bool right = cv::norm(pts[234] - pts[1]) > cv::norm(pts[454] - pts[1]);
  const cv::Point2f edge = pts[right ? 234 : 454], temple = pts[right ? 127 : 356], nose = pts[1];
  const float tall = static_cast<float>(cv::norm(pts[10] - pts[152]));
  const cv::Point2f down = -f.up, in = (nose - edge) * (1.f / std::max(1.f, static_cast<float>(cv::norm(nose - edge))));
  auto P = [](const cv::Point2f& q) { return cv::Point(cvRound(q.x), cvRound(q.y)); };
  std::vector<Photo> out;
  auto make = [&](const std::string& name, const cv::Mat& alpha, const cv::Scalar& colour, bool grain) {
    cv::Mat a;
    cv::GaussianBlur(alpha, a, cv::Size(0, 0), 0.8);
    cv::Mat layer(head.size(), CV_32FC3, colour);
    if (grain) {
      // Some texture, as cloth and hair have.
      cv::Mat noise(head.size(), CV_32FC3);
      cv::theRNG().state = 7;
      cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(8));
      layer += noise;
    }
    layer.convertTo(layer, CV_8UC3);
    Photo p{name, "marked", head.clone(), a, head};
    blend_over(p.image, layer, a);
    out.push_back(std::move(p));
  };
  {
    // A dark line drawn down the cheek's outer part, from beside the eye towards the jaw.
    const cv::Point2f c = nose + (edge - nose) * 0.8f;
    cv::Mat alpha = cv::Mat::zeros(head.size(), CV_8U);
    cv::line(alpha, P(c - down * (0.08f * tall)), P(c + down * (0.22f * tall) + in * (0.04f * f.width)), cv::Scalar(255),
             std::max(2, cvRound(0.02f * f.width)), cv::LINE_AA);
    make("astronaut_yaw-30_line", alpha, cv::Scalar(40, 30, 30), false);
  }
  {
    // A strand of dark hair from above the temple, hanging over it down to the cheekbone.
    cv::Mat alpha = cv::Mat::zeros(head.size(), CV_8U);
    std::vector<cv::Point> strand;
    for (int k = 0; k <= 12; ++k) {
      const float t = k / 12.f;
      const cv::Point2f q = temple - down * (0.15f * tall) + down * (0.45f * tall * t) +
                            in * (f.width * (0.04f + 0.1f * std::sin(t * 2.5f)));
      strand.push_back(P(q));
    }
    cv::polylines(alpha, std::vector<std::vector<cv::Point>>{strand}, false, cv::Scalar(255),
                  std::max(3, cvRound(0.035f * f.width)), cv::LINE_AA);
    make("astronaut_yaw-30_strand", alpha, cv::Scalar(25, 30, 45), true);
  }
  {
    // A navy hat pulled down over that side: its brim's edge runs from the forehead's top on the
    // far side down to the brow over the temple.
    cv::Mat alpha = cv::Mat::zeros(head.size(), CV_8U);
    const cv::Point2f far_edge = pts[right ? 454 : 234], low = temple + down * (0.04f * tall) + in * (0.1f * f.width);
    const cv::Point2f high = pts[10] + (far_edge - edge) * 0.35f + down * (0.02f * tall);
    std::vector<cv::Point> poly{P(low - in * (0.15f * f.width)), P(low), P(high), P(high + (far_edge - edge) * 0.3f),
                                P(high + (far_edge - edge) * 0.3f - down * (0.6f * tall)),
                                P(low - in * (0.15f * f.width) - down * (0.6f * tall))};
    cv::fillPoly(alpha, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255), cv::LINE_AA);
    make("astronaut_yaw-30_brim", alpha, cv::Scalar(80, 35, 25), true);
  }
  return out;
}

cv::Mat PhotoMaker::with_features(const cv::Mat& img, const cv::Vec3b& iris, const cv::Vec3b& lips, bool dark_skin) {
  const std::vector<cv::Point3f> face = face_3d(img);
  if (face.empty()) throw std::runtime_error("no face to paint");
  std::vector<cv::Point2f> pts;
  for (const auto& p : face) pts.push_back(xy(p));
  const cv::Rect2f fb = cv::boundingRect(pts);
  const float size = std::max(fb.width, fb.height);
  cv::Mat out = img.clone();
  cv::Mat lab;
  auto to_lab = [](const cv::Vec3b& bgr) {
    cv::Mat one(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2])), l;
    cv::cvtColor(one, l, cv::COLOR_BGR2Lab);
    return cv::Vec3f(l.at<cv::Vec3b>(0, 0));
  };
  // A polygon of mesh points filled with 255, its edge softened a little.
  auto region = [&](const std::vector<int>& idx) {
    cv::Mat m = cv::Mat::zeros(img.size(), CV_8U);
    cv::fillPoly(m, std::vector<std::vector<cv::Point>>{faceeng::polygon_of(pts, idx)}, cv::Scalar(255), cv::LINE_AA);
    return m;
  };
  if (dark_skin) {
    // Every pixel of the skin's colour (its a* and b* within a few spreads of the cheeks'), the
    // neck and ears with the face: much darker and browner, its own shading kept.
    cv::cvtColor(out, lab, cv::COLOR_BGR2Lab);
    cv::Mat sample(img.size(), CV_8U);
    faceeng::draw_skin_region(sample, pts, {0, 0}, size);
    cv::Scalar mean, sd;
    cv::meanStdDev(lab, mean, sd, sample);
    // Within the face's outline all of it but the eyes; beyond it, round the head (out to a third of
    // the face's size, fading), what has the skin's colour.
    cv::Mat face_in = region(faceeng::kFaceOval), near;
    cv::Mat eyes = region(faceeng::kRightEye) | region(faceeng::kLeftEye);
    cv::dilate(eyes, eyes, cv::Mat(), cv::Point(-1, -1), 2);
    cv::distanceTransform(255 - face_in, near, cv::DIST_L2, cv::DIST_MASK_3);
    cv::Mat whole;
    face_in.convertTo(whole, CV_32F, 1.0 / 255);
    cv::GaussianBlur(whole, whole, cv::Size(0, 0), 0.02 * size);
    for (int y = 0; y < lab.rows; ++y) {
      cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
      const float* d = near.ptr<float>(y);
      const float* in = whole.ptr<float>(y);
      const uchar* e = eyes.ptr<uchar>(y);
      for (int x = 0; x < lab.cols; ++x) {
        const float da = (l[x][1] - static_cast<float>(mean[1])) / static_cast<float>(sd[1] + 2.0);
        const float db = (l[x][2] - static_cast<float>(mean[2])) / static_cast<float>(sd[2] + 2.0);
        const float by_colour = (1.f - faceeng::smoothstep(3.5f, 5.5f, std::sqrt(da * da + db * db))) *
                                (1.f - faceeng::smoothstep(0.2f * size, 0.35f * size, d[x]));
        // Next to the face (the ears, the temples, the jaw's edge) the skin's tone varies more.
        const float light = (l[x][0] - static_cast<float>(mean[0])) / static_cast<float>(sd[0] + 2.0);
        const float near_face = (1.f - faceeng::smoothstep(6.f, 9.f, std::sqrt(da * da + db * db))) *
                                (1.f - faceeng::smoothstep(3.f, 4.5f, light)) *
                                (1.f - faceeng::smoothstep(0.12f * size, 0.2f * size, d[x]));
        const float w = e[x] ? by_colour : std::max({by_colour, near_face, in[x]});
        if (w <= 0.f) continue;
        const cv::Vec3f to(0.4f * l[x][0] + 10.f, 128.f + 0.9f * (l[x][1] - 128.f) + 6.f,
                           128.f + 0.9f * (l[x][2] - 128.f) + 12.f);
        for (int c = 0; c < 3; ++c) l[x][c] = cv::saturate_cast<uchar>(l[x][c] + w * (to[c] - l[x][c]));
      }
    }
    cv::cvtColor(lab, out, cv::COLOR_Lab2BGR);
  }
  // The irises: a disc of a fifth of the eye's width round the eye's middle, streaked, with a
  // darker rim and a dark pupil, showing only between the lids.
  const cv::Vec3f iris_lab = to_lab(iris);
  cv::RNG rng(11);
  for (const auto& [eye, corners] : {std::pair{&faceeng::kRightEye, std::pair{33, 133}},
                                     std::pair{&faceeng::kLeftEye, std::pair{263, 362}}}) {
    cv::Point2f c(0, 0);
    for (int i : *eye) c += pts[i];
    c *= 1.f / static_cast<float>(eye->size());
    const float r = 0.21f * static_cast<float>(cv::norm(pts[corners.first] - pts[corners.second]));
    const cv::Mat open = region(*eye);
    std::array<float, 48> streak{};
    for (float& v : streak) v = rng.uniform(-0.25f, 0.25f);
    for (int y = std::max(0, cvFloor(c.y - r - 2)); y <= std::min(out.rows - 1, cvCeil(c.y + r + 2)); ++y)
      for (int x = std::max(0, cvFloor(c.x - r - 2)); x <= std::min(out.cols - 1, cvCeil(c.x + r + 2)); ++x) {
        const cv::Point2f q = cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - c;
        const float t = std::hypot(q.x, q.y) / r;
        const float a = std::clamp((1.f - t) * r, 0.f, 1.f) * open.at<uchar>(y, x) / 255.f;
        if (a <= 0.f) continue;
        const int k = static_cast<int>((std::atan2(q.y, q.x) + kPi) / (2.f * kPi) * streak.size()) % streak.size();
        const float shade = t < 0.38f ? 0.f : (t > 0.82f ? 0.6f : 1.f + streak[k]);
        const cv::Vec3f l(t < 0.38f ? 20.f : iris_lab[0] * shade, t < 0.38f ? 128.f : iris_lab[1],
                          t < 0.38f ? 128.f : iris_lab[2]);
        cv::Mat one(1, 1, CV_8UC3, cv::Scalar(l[0], l[1], l[2])), bgr;
        cv::cvtColor(one, bgr, cv::COLOR_Lab2BGR);
        cv::Vec3b& o = out.at<cv::Vec3b>(y, x);
        for (int ch = 0; ch < 3; ++ch) o[ch] = cv::saturate_cast<uchar>(o[ch] + a * (bgr.at<cv::Vec3b>(0, 0)[ch] - o[ch]));
      }
  }
  // The lips: their own shading round the new colour's lightness.
  cv::Mat lip = region(faceeng::kOuterLips);
  lip -= region(faceeng::kInnerLips);
  cv::GaussianBlur(lip, lip, cv::Size(0, 0), 0.8);
  cv::cvtColor(out, lab, cv::COLOR_BGR2Lab);
  const double own = cv::mean(lab, lip > 128)[0];
  const cv::Vec3f lips_lab = to_lab(lips);
  for (int y = 0; y < lab.rows; ++y) {
    cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
    const uchar* m = lip.ptr<uchar>(y);
    for (int x = 0; x < lab.cols; ++x) {
      if (!m[x]) continue;
      const float a = m[x] / 255.f;
      const cv::Vec3f to(lips_lab[0] + 0.8f * (l[x][0] - static_cast<float>(own)), lips_lab[1], lips_lab[2]);
      for (int c = 0; c < 3; ++c) l[x][c] = cv::saturate_cast<uchar>(l[x][c] + a * (to[c] - l[x][c]));
    }
  }
  cv::Mat painted;
  cv::cvtColor(lab, painted, cv::COLOR_Lab2BGR);
  painted.copyTo(out, lip);
  return out;
}

std::vector<Photo> PhotoMaker::feature_models() {
  const cv::Mat hopper = portrait("grace_hopper"), astronaut = portrait("astronaut");
  const cv::Vec3b blue(190, 120, 40), green(70, 150, 60), red(40, 30, 190), dark(30, 35, 70);
  struct Made {
    const char* name;
    const cv::Mat* from;
    cv::Vec3b iris, lips;
    bool dark_skin;
    float yaw, pitch;
  };
  const Made made[] = {{"hopper_blue_eyes_red_lips_yaw25", &hopper, blue, red, false, 25, 0},
                       {"astronaut_green_eyes_dark_lips_yaw-20_pitch10", &astronaut, green, dark, false, -20, 10},
                       {"hopper_dark_skin_green_eyes_yaw-30", &hopper, green, dark, true, -30, 0},
                       {"astronaut_dark_skin_blue_eyes_red_lips_yaw15", &astronaut, blue, red, true, 15, -5}};
  std::vector<Photo> out;
  for (const Made& m : made) {
    const cv::Mat front = with_features(*m.from, m.iris, m.lips, m.dark_skin);
    out.push_back({m.name, "features", turned(front, m.yaw, m.pitch), {}, front});
  }
  return out;
}

std::vector<Photo> PhotoMaker::models() {
  std::vector<Photo> out;
  const cv::Mat hopper = portrait("grace_hopper"), astronaut = portrait("astronaut");
  out.push_back({"grace_hopper", "portrait", hopper, {}, {}});
  out.push_back({"astronaut", "portrait", astronaut, {}, {}});
  out.push_back({"camera", "portrait", portrait("camera"), {}, {}});
  out.push_back({"hopper_yaw25", "turned", turned(hopper, 25, 0), {}, {}});
  out.push_back({"hopper_yaw-20_pitch15", "turned", turned(hopper, -20, 15), {}, {}});
  out.push_back({"astronaut_yaw-30", "turned", turned(astronaut, -30, 0), {}, {}});
  out.push_back({"astronaut_yaw15_pitch-20_roll15", "turned", turned(astronaut, 15, -20, 15), {}, {}});
  // Dim warm light: darker, lower contrast, towards orange; and casts of a green and a magenta lamp.
  const std::string dim_warm = "colortemperature=temperature=2600,curves=all='0/0 0.5/0.26 1/0.62'";
  out.push_back({"hopper_dim_warm", "light", filtered(hopper, dim_warm), {}, {}});
  out.push_back({"astronaut_dim_warm", "light", filtered(astronaut, dim_warm), {}, {}});
  out.push_back({"hopper_green", "light", filtered(hopper, "colorbalance=rm=-0.12:gm=0.12:bm=-0.06"), {}, {}});
  out.push_back({"astronaut_magenta", "light", filtered(astronaut, "colorbalance=rm=0.1:gm=-0.12:bm=0.1"), {}, {}});
  out.push_back(with_hair("hopper_fringe", hopper, Hair::Fringe));
  out.push_back(with_hair("hopper_strands", hopper, Hair::Strands));
  out.push_back(with_hair("hopper_curls", hopper, Hair::Curls));
  out.push_back(with_hair("astronaut_brim", astronaut, Hair::Brim));
  out.push_back(with_shine("hopper_shine", hopper));
  for (Photo& p : dim_contrast_models()) out.push_back(std::move(p));
  return out;
}

std::vector<Photo> PhotoMaker::dim_contrast_models() {
  // Warm, dim and hard light: the shadows nearly black, the lit cheek well above the mid-tones, the
  // top still far below white.
  const std::string dim_contrast =
      "colortemperature=temperature=2800,curves=all='0/0 0.3/0.03 0.5/0.13 0.7/0.38 0.85/0.55 1/0.66'";
  std::vector<Photo> out;
  out.push_back({"hopper_dim_contrast", "light", filtered(portrait("grace_hopper"), dim_contrast), {}, {}});
  out.push_back({"astronaut_dim_contrast", "light", filtered(portrait("astronaut"), dim_contrast), {}, {}});
  return out;
}

Photo PhotoMaker::turned_under_brim() {
  Photo p = with_hair("astronaut_yaw-30_hat", turned(portrait("astronaut"), -30, 0), Hair::Brim);
  p.kind = "turned";
  return p;
}

std::vector<cv::Mat> PhotoMaker::swaying_clip(const cv::Mat& img, int frames) {
  const cv::Size size(1280, 720);
  std::vector<cv::Mat> out;
  for (int i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(std::max(1, frames - 1));
    const float angle = 8.f * std::sin(2.f * kPi * 1.5f * t);
    const float zoom = 1.f + 0.3f * (1.f - std::cos(2.f * kPi * 2.f * t));
    const float shift = 90.f * std::sin(2.f * kPi * t);
    cv::Matx23d m = cv::getRotationMatrix2D(cv::Point2f(img.cols / 2.f, img.rows / 2.f), angle, zoom);
    m(0, 2) += size.width / 2.0 - img.cols / 2.0 + shift;
    m(1, 2) += size.height / 2.0 - img.rows / 2.0;
    cv::Mat f;
    cv::warpAffine(img, f, m, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Photo> PhotoMaker::targets() {
  std::vector<Photo> out;
  const cv::Mat astronaut = portrait("astronaut");
  cv::Mat big;
  cv::resize(astronaut, big, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
  out.push_back({"astronaut", "portrait", astronaut, {}, {}});
  out.push_back({"astronaut_x2", "portrait", big, {}, {}});
  out.push_back({"grace_hopper", "portrait", portrait("grace_hopper"), {}, {}});
  out.push_back({"camera", "portrait", portrait("camera"), {}, {}});
  out.push_back({"astronaut_yaw25", "turned", turned(astronaut, 25, 0), {}, {}});
  out.push_back({"hopper_yaw-25", "turned", turned(portrait("grace_hopper"), -25, 0), {}, {}});
  return out;
}

}  // namespace velm::facephotos
