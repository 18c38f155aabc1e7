#pragma once
// How screens reach the main control: switch to a screen by navigation key, and pass small
// values to the next screen through the page-session store ("load_bot_id",
// "load_bot_workflow_json"). Screens get this injected instead of searching the window.
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

namespace calderix::ui {

// A screen whose work a sign-out or the window's close would end (a speech run, a script
// being generated) or lose (voiced pieces of a paused run, subtitles not exported): the shell
// asks first, naming what would go.
class HoldsRunningWork {
 public:
  virtual ~HoldsRunningWork() = default;
  virtual bool work_in_progress() const = 0;
  // Work that lives only in this screen's memory (nothing holds it on disk yet): lost when
  // the screen goes with a sign-out or the window's close.
  virtual bool work_only_in_memory() const { return false; }
  // Names what of it lives only here where the screen's name alone does not.
  virtual QString memory_work_detail() const { return {}; }
  // Names the job in flight where the screen's name alone does not (an export to a file).
  virtual QString running_work_detail() const { return {}; }
};

class Navigator {
 public:
  virtual ~Navigator() = default;
  // Navigation keys: home, transcript, script, tts, subtitle, sheets, workflow, my_bots,
  // market, api_manager.
  virtual void switch_view(const QString& key) = 0;
  // Drops a kept screen so the next switch builds it anew; a missing entry is no error.
  virtual void drop_cached_view(const QString& key) = 0;

  // Page-session store: values live until the process ends or they are removed.
  virtual void session_set(const QString& key, const QVariant& value) = 0;
  virtual QVariant session_get(const QString& key) const = 0;
  virtual void session_remove(const QString& key) = 0;

  // What a screen built anew on each visit keeps for the next one (the workflow editor's
  // document): one object per key, made by `make` the first time, kept across visits and
  // language changes and dropped at sign-in and sign-out. Null where nothing is kept.
  virtual std::shared_ptr<void> kept_state(const QString& key, const std::function<std::shared_ptr<void>()>& make) {
    (void)key;
    (void)make;
    return nullptr;
  }
};

}  // namespace calderix::ui
