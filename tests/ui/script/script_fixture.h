#pragma once
// Shared set-up of the script screen tests: the shell's temporary folders and in-memory
// credential store, a fake Gemini on 127.0.0.1, a handler that holds its answer until the
// test lets it go (to look at a run in the middle), and openpyxl read-back of workbooks.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/util/process.h"
#include "core/util/json_store.h"
#include "ui/shell_fixture.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace calderix::ui::script::testing {

using namespace calderix::ui::testing_support;
using calderix::testing::AnswerHandler;
using calderix::testing::RecordedRequest;
namespace fs = std::filesystem;

inline json gemini_answer(const std::string& text) {
  return json{{"candidates", json::array({json{{"content", {{"parts", json::array({json{{"text", text}}})}}}}})}};
}
inline Answer gemini_text(const std::string& text) { return Answer::json(gemini_answer(text)); }
inline constexpr const char* kGenPath = "/v1beta/models/gemini-2.5-flash:generateContent";

// Answers are held until release() (or a time-out, so a failing test never hangs).
class Gate {
 public:
  void release() { open_->store(true); }
  AnswerHandler hold(std::function<Answer(const RecordedRequest&)> answer) {
    auto open = open_;
    return [open, answer](const RecordedRequest& r) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!open->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return answer(r);
    };
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

// Every sheet of a workbook as openpyxl reads it: {name: [[values]]}.
inline json openpyxl_sheets(const fs::path& path) {
  const std::string script =
      "import json, openpyxl\nwb = openpyxl.load_workbook(" + json(path.string()).dump() +
      ")\nprint(json.dumps({ws.title: [list(r) for r in ws.iter_rows(values_only=True)] for ws in wb.worksheets}, "
      "ensure_ascii=False, default=str))";
  auto r = process::run("/usr/bin/python3", {"-c", script});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.ok() ? json::parse(r.out) : json();
}

// The newest visible dialog of that object name.
template <typename T = QDialog>
T* find_dialog(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<T*>(w); d && d->objectName() == QLatin1String(name) && d->isVisible()) return d;
  return nullptr;
}

template <typename T>
T* child(QObject* parent, const char* name) {
  auto* c = parent->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

inline void click(QObject* parent, const char* name) {
  auto* b = child<QPushButton>(parent, name);
  if (b) QTest::mouseClick(b, Qt::LeftButton);
}

inline void type_into(QObject* parent, const char* name, const QString& text) {
  auto* e = child<QLineEdit>(parent, name);
  if (!e) return;
  e->clear();
  QTest::keyClicks(e, text);
}

inline json read_json(const fs::path& p) { return json_store::read(p, json()).value; }

}  // namespace calderix::ui::script::testing
