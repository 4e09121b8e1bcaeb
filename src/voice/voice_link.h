#pragma once
// What a voice worker holds of the window: the window itself only while it lives, and the number
// of the latest start, so a worker of an earlier start neither runs on beside a newer one nor
// clears its flag or writes its status. The window owns one VoiceLink; when it goes, its workers
// are detached (they end after their current block) and the latest one is waited for a short,
// bounded time.
#include <QPointer>
#include <QThread>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace velm {

class Halvane;

class VoiceLink final {
 public:
  struct Shared {
    std::mutex m;
    Halvane* win = nullptr;  // null once the window is gone
    std::uint64_t run = 0;   // number of the latest start
  };

  VoiceLink() = default;
  ~VoiceLink();
  VoiceLink(const VoiceLink&) = delete;
  VoiceLink& operator=(const VoiceLink&) = delete;

  // A new start by `win`: its number, and the state its worker shares.
  std::pair<std::shared_ptr<Shared>, std::uint64_t> begin_run(Halvane* win);
  // The thread of the latest start and how long the window may wait for it when it goes.
  void set_worker(QThread* thread, int wait_ms);

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  QPointer<QThread> worker_;
  int wait_ms_ = 0;
};

}  // namespace velm
