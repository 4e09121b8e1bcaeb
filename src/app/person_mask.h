#pragma once
// A person mask on its way from the processing worker to the hand-out.
#include <opencv2/core.hpp>

namespace velm {

// How the hand-out fits a result's person mask to the picture it cuts: the mask turned like the
// output (`rotation`, 0-3), made into the 8-bit selection at the `display` size for `precision`.
// It holds for results of the `result` size; an empty display means no fit is known.
struct MaskFit {
  cv::Size result;
  int rotation = 0;
  cv::Size display;
  double precision = 0.25;
  bool known() const { return !display.empty(); }
  bool operator==(const MaskFit& o) const {
    return result == o.result && rotation == o.rotation && display == o.display && precision == o.precision;
  }
  bool operator!=(const MaskFit& o) const { return !(*this == o); }
};

// A person mask the worker made for one of its results: the network's mask (CV_32F at the
// segmenter's own size) and, when the worker knew the fit, the selection made from it.
struct PersonMask {
  cv::Mat mask;
  cv::Mat select;  // person_selection at fit.display, of the mask turned by fit.rotation; may be empty
  MaskFit fit;
  bool empty() const { return mask.empty(); }
};

}  // namespace velm
