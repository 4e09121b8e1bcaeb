#include "app/picture_loader.h"

#include <QMetaObject>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "common/cv_threads.h"
#include "common/live_threads.h"

namespace velm {
namespace {

LiveThreads& live_loaders() {
  static LiveThreads* live = new LiveThreads;  // never destroyed: loaders may outlive main's scope
  return *live;
}

}  // namespace

PictureLoader::PictureLoader() : QThread(nullptr) { live_loaders().add(this); }

PictureLoader::~PictureLoader() {
  stop();
  wait();
  live_loaders().remove(this);
}

PictureLoader* PictureLoader::start_new() {
  auto* l = new PictureLoader;
  connect(l, &QThread::finished, l, &QObject::deleteLater);
  l->start();
  return l;
}

void PictureLoader::request(Slot slot, const QString& path, QObject* context, Done done, cv::Size stretch) {
  {
    std::lock_guard<std::mutex> lock(m_);
    Request& r = requests_[slot];
    r.pending = true;
    r.order = ++made_;
    r.path = path;
    r.context = context;
    r.done = std::move(done);
    r.stretch = stretch;
  }
  wake_.notify_one();
}

void PictureLoader::stop() {
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
    for (Request& r : requests_) r = Request{};
  }
  wake_.notify_one();
}

void PictureLoaderStop::operator()(PictureLoader* l) const {
  l->stop();
  // The deletion queued by `finished` goes with the object.
  if (l->wait(kWaitMs)) delete l;
}

bool PictureLoader::wait_all(int ms) { return live_loaders().wait_all(ms); }

void PictureLoader::run() {
  // OpenCV's loops (decoders, scaling) stay on this thread: a read in the background does not
  // take the pool the worker and the window share.
  CvSerialScope serial;
  for (;;) {
    Request job;
    int slot = -1;
    {
      std::unique_lock<std::mutex> lock(m_);
      wake_.wait(lock, [this] {
        if (stopping_) return true;
        for (const Request& r : requests_)
          if (r.pending) return true;
        return false;
      });
      if (stopping_) return;
      for (int s = 0; s < kSlots; ++s)
        if (requests_[s].pending && (slot < 0 || requests_[s].order < requests_[slot].order)) slot = s;
      job = std::move(requests_[slot]);
      requests_[slot] = Request{};
    }
    PictureRead answer;
    try {
      answer = read_picture(job.path, slot == kImageSource ? &image_memo_ : nullptr);
      if (!answer.image.empty() && job.stretch.width > 0 && job.stretch.height > 0 && answer.image.size() != job.stretch) {
        cv::Mat stretched;
        cv::resize(answer.image, stretched, job.stretch);
        answer.image = stretched;
      }
    } catch (...) {
      answer = PictureRead{};
      answer.problem = PictureProblem::unreadable;
    }
    // Handed to the GUI thread through this object, which lives there; the reader's context is
    // looked at there, where it is deleted.
    QMetaObject::invokeMethod(
        this,
        [this, context = job.context, done = std::move(job.done), answer = std::move(answer)] {
          if (stopped_ || !context || !done) return;
          ++answered_;
          done(answer);
        },
        Qt::QueuedConnection);
  }
}

}  // namespace velm
