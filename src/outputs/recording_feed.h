#pragma once
// The stream the recorder's writer hands its ffmpeg child: a live Matroska of uncompressed
// pictures. Each picture goes into the pipe once, stamped with the first slot of the file it
// shows in and lasting as many slots as it stands for; ffmpeg, holding the file's rate, repeats
// it for those slots itself, so a picture shown for several frames of the file costs the pipe
// (and the encoder's reading) nothing more than its first.
//
// Times are in microseconds: slot k of a file at `fps` begins at round(k * 1e6 / fps), so the
// slots of any rate land on whole frames of it however long the recording runs.
#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

namespace velm {

// The layout of the pictures in the stream.
enum class FeedPixels {
  i420,   // planar YUV 4:2:0 (width and height even)
  bgr24,  // packed B, G, R
};

// The stream's beginning: the EBML header, a segment of unknown length (the stream ends when the
// pipe does), the segment's information and its one video track.
std::string feed_header(cv::Size size, double fps, FeedPixels pixels);

// What comes before a picture's `bytes` of pixels: a cluster holding one block group, timed at
// slot `first_slot` and lasting `span` slots (at least one). The pixels follow it directly and
// end the cluster.
std::string feed_picture_head(double fps, long long first_slot, long long span, std::size_t bytes);

// The moment slot `slot` begins, in the stream's microseconds.
long long feed_slot_time(double fps, long long slot);

}  // namespace velm
