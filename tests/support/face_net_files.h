#pragma once
// Face network files whose outputs are constants the test chooses (whatever the picture): a
// landmark network and a full-range detector with the real ones' inputs, outputs and anchor grid,
// for what the readers of the networks' outputs do with any values a file may give.
#include <array>
#include <cstdint>
#include <vector>

#include "support/tflite_writer.h"

namespace velm::testing {

// Op codes of the file format.
inline constexpr int kAveragePool = 1, kConv = 3, kReshape = 22;

// input [1,192,192,3] -> average of the whole picture [1,1,1,3] -> two 1x1 convolutions with zero
// weights: `points` (468 x, y, z in crop pixels) and the face flag `flag` (before its sigmoid).
inline std::vector<uint8_t> constant_landmarker(const std::vector<float>& points, float flag) {
  using namespace velm::fbwrite;
  ModelSpec s;
  const int x = s.tensor({1, 192, 192, 3});
  const int mean = s.tensor({1, 1, 1, 3});
  s.ops.push_back({kAveragePool, {x}, {mean}, pool_options(192)});
  const int pts = s.tensor({1, 1, 1, 1404});
  s.ops.push_back({kConv,
                   {mean, s.tensor({1404, 1, 1, 3}, raw(std::vector<float>(1404 * 3, 0.f))), s.tensor({1404}, raw(points))},
                   {pts},
                   conv_options()});
  const int face = s.tensor({1, 1, 1, 1});
  s.ops.push_back({kConv,
                   {mean, s.tensor({1, 1, 1, 3}, raw(std::vector<float>(3, 0.f))), s.tensor({1}, raw(std::vector<float>{flag}))},
                   {face},
                   conv_options()});
  s.inputs = {x};
  s.outputs = {pts, face};
  return s.bytes();
}

// 468 points on a grid inside the crop (x, y, z), as a landmark network gives a face.
inline std::vector<float> grid_points() {
  std::vector<float> p;
  for (int i = 0; i < 468; ++i) {
    p.push_back(40.f + static_cast<float>(i % 26) * 4.5f);
    p.push_back(40.f + static_cast<float>(i / 26) * 6.f);
    p.push_back(0.f);
  }
  return p;
}

// input [1,192,192,3] -> 4x4 averages [1,48,48,3] -> 1x1 convolutions with zero weights, reshaped
// into the detector's outputs: every one of the 2304 anchors gets the offsets `box` (centre x, y,
// width, height, then six key points x, y; model pixels from the anchor) and the score `score`
// (before its sigmoid).
inline std::vector<uint8_t> constant_detector(const std::array<float, 16>& box, float score) {
  using namespace velm::fbwrite;
  ModelSpec s;
  const int x = s.tensor({1, 192, 192, 3});
  const int grid = s.tensor({1, 48, 48, 3});
  s.ops.push_back({kAveragePool, {x}, {grid}, pool_options(4)});
  const int boxes_grid = s.tensor({1, 48, 48, 16});
  s.ops.push_back({kConv,
                   {grid, s.tensor({16, 1, 1, 3}, raw(std::vector<float>(16 * 3, 0.f))),
                    s.tensor({16}, raw(std::vector<float>(box.begin(), box.end())))},
                   {boxes_grid},
                   conv_options()});
  const int boxes = s.tensor({1, 2304, 16});
  s.ops.push_back({kReshape, {boxes_grid}, {boxes}, reshape_options({1, 2304, 16})});
  const int scores_grid = s.tensor({1, 48, 48, 1});
  s.ops.push_back({kConv,
                   {grid, s.tensor({1, 1, 1, 3}, raw(std::vector<float>(3, 0.f))), s.tensor({1}, raw(std::vector<float>{score}))},
                   {scores_grid},
                   conv_options()});
  const int scores = s.tensor({1, 2304, 1});
  s.ops.push_back({kReshape, {scores_grid}, {scores}, reshape_options({1, 2304, 1})});
  s.inputs = {x};
  s.outputs = {boxes, scores};
  return s.bytes();
}

}  // namespace velm::testing
