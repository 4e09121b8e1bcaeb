#pragma once
// A scripted audio library for the voice worker: input blocks from a generator, every written
// block recorded, failures on request. Shared state lives in a Log the test keeps.
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "voice/voice_worker.h"

namespace velm::testing {

struct FakeAudioScript {
  bool ready = true;
  std::optional<std::string> open_error;
  int fail_read_at = -1;   // block number (from 0) whose read throws
  int fail_write_at = -1;  // block number whose write throws
  int read_ms = 0;         // how long a read blocks
  // Fills input block number `n` (frames samples); silence when unset.
  std::function<void(float* x, int frames, int n)> fill;
};

struct FakeAudioLog {
  std::mutex m;
  std::atomic<int> libraries{0};     // audio objects made
  std::atomic<int> opens{0};
  std::atomic<int> streams_open{0};  // opened and not yet closed
  std::atomic<int> closes{0};
  std::atomic<int> reads{0};
  int inp = -2, out = -2, rate = 0, frames = 0;
  std::vector<int> read_lengths;
  std::vector<std::vector<float>> written;
  std::vector<QString> thread_names;  // of the threads that opened streams

  std::vector<std::vector<float>> written_copy() {
    std::lock_guard<std::mutex> lock(m);
    return written;
  }
};

class FakeDuplex final : public DuplexStream {
 public:
  FakeDuplex(FakeAudioScript script, std::shared_ptr<FakeAudioLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  ~FakeDuplex() override { close_quietly(); }
  void read(float* x, int frames) override {
    const int n = block_++;
    ++log_->reads;
    {
      std::lock_guard<std::mutex> lock(log_->m);
      log_->read_lengths.push_back(frames);
    }
    if (script_.read_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script_.read_ms));
    if (n == script_.fail_read_at) throw std::runtime_error("Error reading stream: fake read failure");
    std::fill(x, x + frames, 0.0f);
    if (script_.fill) script_.fill(x, frames, n);
  }
  void write(const float* y, int frames) override {
    if (static_cast<int>(written_++) == script_.fail_write_at)
      throw std::runtime_error("Error writing stream: fake write failure");
    std::lock_guard<std::mutex> lock(log_->m);
    log_->written.emplace_back(y, y + frames);
  }
  void close() override { close_quietly(); }

 private:
  void close_quietly() {
    if (closed_) return;
    closed_ = true;
    --log_->streams_open;
    ++log_->closes;
  }
  FakeAudioScript script_;
  std::shared_ptr<FakeAudioLog> log_;
  int block_ = 0;
  unsigned written_ = 0;
  bool closed_ = false;
};

class FakeVoiceAudio final : public VoiceAudio {
 public:
  FakeVoiceAudio(FakeAudioScript script, std::shared_ptr<FakeAudioLog> log)
      : script_(std::move(script)), log_(std::move(log)) {
    ++log_->libraries;
  }
  bool ready() override { return script_.ready; }
  std::unique_ptr<DuplexStream> open(int inp, int out, int rate, int frames) override {
    ++log_->opens;
    {
      std::lock_guard<std::mutex> lock(log_->m);
      log_->inp = inp;
      log_->out = out;
      log_->rate = rate;
      log_->frames = frames;
      log_->thread_names.push_back(QThread::currentThread()->objectName());
    }
    if (script_.open_error) throw std::runtime_error(*script_.open_error);
    ++log_->streams_open;
    return std::make_unique<FakeDuplex>(script_, log_);
  }

 private:
  FakeAudioScript script_;
  std::shared_ptr<FakeAudioLog> log_;
};

// Installs the fake for every worker run while it lives.
class ScopedFakeVoiceAudio final {
 public:
  explicit ScopedFakeVoiceAudio(FakeAudioScript script)
      : log(std::make_shared<FakeAudioLog>()),
        scope_([script, l = log] { return std::make_unique<FakeVoiceAudio>(script, l); }) {}
  std::shared_ptr<FakeAudioLog> log;

 private:
  ScopedVoiceAudio scope_;
};

}  // namespace velm::testing
