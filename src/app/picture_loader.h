#pragma once
// Reading pictures away from the window's thread: the image source's pictures, the background
// picture and the background tab's thumbnail are read (read_picture) on one thread of their own,
// and each answer comes back to the GUI thread as a queued call. Every reader has a slot: a
// request replaces one of its slot not yet taken (the newest wins), and the thread takes the
// slots' requests in the order they were made. A read under way is not interrupted: the bounds of
// read_picture keep it as short as the picture honestly needs.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>

#include "app/run_sources.h"

namespace velm {

class PictureLoader final : public QThread {
  Q_OBJECT
 public:
  enum Slot { kImageSource, kBackground, kThumbnail, kSlots };
  using Done = std::function<void(const PictureRead&)>;

  // A started loader, without a parent; after stop() it deletes itself once its thread has
  // finished (unless its owner deleted it first).
  static PictureLoader* start_new();
  ~PictureLoader() override;
  PictureLoader(const PictureLoader&) = delete;
  PictureLoader& operator=(const PictureLoader&) = delete;

  // GUI thread: the picture at `path` for `slot`, replacing a request of that slot not yet taken.
  // `done` runs on the GUI thread with the answer, unless `context` is gone by then or the loader
  // was stopped. With `stretch` set the picture comes stretched to that size (the background's
  // frame size). The image source's slot remembers a failure until the file changes (see
  // read_picture), so a picture that cannot be used is not decoded again on every frame tick.
  void request(Slot slot, const QString& path, QObject* context, Done done, cv::Size stretch = {});
  // Ends the thread after the read it is on; answers not yet delivered are dropped.
  void stop();
  // Answers delivered on the GUI thread so far (for tests and measurements).
  long long answered() const { return answered_.load(); }

  // Waits up to `ms` for every loader still running; true when none runs (at exit).
  static bool wait_all(int ms);

 protected:
  void run() override;

 private:
  PictureLoader();

  struct Request {
    bool pending = false;
    std::uint64_t order = 0;
    QString path;
    QPointer<QObject> context;
    Done done;
    cv::Size stretch;
  };

  std::mutex m_;  // guards the requests and stopping_
  std::condition_variable wake_;
  std::array<Request, kSlots> requests_;
  std::uint64_t made_ = 0;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // read on the GUI thread when an answer arrives
  std::atomic<long long> answered_{0};
  PictureFailureMemo image_memo_;  // the loader's thread only
};

// For a std::unique_ptr owning a started loader: stops it and deletes it once it has ended, which
// an idle loader does at once; one still reading after kWaitMs is let go and deletes itself when
// its read ends.
struct PictureLoaderStop {
  static constexpr int kWaitMs = 200;
  void operator()(PictureLoader* l) const;
};
using PictureLoaderPtr = std::unique_ptr<PictureLoader, PictureLoaderStop>;

}  // namespace velm
