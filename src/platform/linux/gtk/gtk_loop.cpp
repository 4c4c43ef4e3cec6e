#include "platform/linux/gtk/desktop_shell_internal.hpp"

namespace nuvek::platform::desktop {

GtkLoop::GtkLoop() : loop_(g_main_loop_new(nullptr, FALSE)), main_thread_(std::this_thread::get_id()) {}

GtkLoop::~GtkLoop() {
  // The application may go while a drain is pending (its last handle dropped on another thread).
  {
    std::lock_guard lock(mutex_);
    if (scheduled_) g_source_remove(source_);
  }
  g_main_loop_unref(loop_);
}

void GtkLoop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // One idle source drains the queue; a task posted during the drain waits for the next round, so that a task
  // never runs inside another.
  if (!scheduled_) {
    scheduled_ = true;
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLoop::drain, this, nullptr);
  }
}

gboolean GtkLoop::drain(gpointer self) {
  auto* loop = static_cast<GtkLoop*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(loop->mutex_);
    batch.swap(loop->tasks_);
    loop->scheduled_ = false;
  }
  // Once the loop is told to end, nothing more runs, as with the headless loop.
  for (auto& task : batch) {
    if (loop->stopped_) break;
    task();
  }
  return G_SOURCE_REMOVE;
}

void GtkLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  g_main_loop_quit(loop_);
}

void GtkLoop::run() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  g_main_loop_run(loop_);
}

}  // namespace nuvek::platform::desktop
