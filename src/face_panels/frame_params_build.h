#pragma once
// Builds the per-frame FrameParams from the four face records and two output switches.
#include <QString>

#include "common/frame_params.h"
#include "face_panels/face_records.h"

namespace velm {

// The engine's entries of the detector, aligner, swapper and blender records, in this order (the
// swapper's sharpening, colour offsets, face filter and morph box stay behind); "superres" is
// "cf" while the output panel's super-resolution switch is on; "debug_return" is "swapped" in
// the swapped-face view only.
FrameParams build_frame_params(const DetectorSettings& det, const AlignerSettings& aln,
                               const SwapperSettings& swp, const MergerSettings& mrg,
                               bool superres_switch, const QString& view);

// The worker's pass-through flag: the output panel's box, or the view showing the source.
bool passthrough_for(bool passthru_box, const QString& view);

}  // namespace velm
