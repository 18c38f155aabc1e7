#pragma once
// The process-wide bot store filled with `n` bots at once (bots.json written whole, then read
// again): 3,000 saves one by one would rewrite the file 3,000 times. Every bot has a daily or
// an interval schedule, a description, and the last 100 have a completed run.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "studio/bots/bot_manager.h"

namespace calderix::bench {

// `long_names`: names of 60-100 letters in Vietnamese, Chinese and English, as a user who
// says what each job does writes them (they take a second line in a small window).
inline std::string bot_name_for(int i, bool long_names) {
  if (!long_names) return fmt::format("Bot {}", i);
  static const char* const stems[] = {
      "Đăng video ngắn lên kênh chính mỗi buổi sáng trước giờ làm việc của cả nhóm ",
      "Upload the weekly shorts of the cooking channel with subtitles in two languages ",
      "短视频上传到主频道每天早上八点整自动执行并通知团队成员 ",
  };
  return fmt::format("{}{}", stems[i % 3], i);
}

// `name_of`: the name of bot i, instead of those above.
inline void fill_bot_store(int n, bool long_names = false, std::function<std::string(int)> name_of = {}) {
  if (!name_of) name_of = [long_names](int i) { return bot_name_for(i, long_names); };
  auto& store = bots::bot_manager();
  {
    const auto bots = store.get_all_bots();
    if (static_cast<int>(bots.size()) == n && bots.front().name == name_of(0)) return;
  }
  const bots::Json doc = {{"nodes", bots::Json::array()}, {"connections", bots::Json::array()}};
  bots::Json list = bots::Json::array(), runs = bots::Json::array();
  for (int i = 0; i < n; ++i) {
    bots::BotValues v;
    v.id = fmt::format("bot-{:05}", i);
    v.description = fmt::format("Uploads the shorts of channel {}", i);
    v.schedule_enabled = i % 3 != 0;
    v.schedule_type = i % 2 ? "interval" : "daily";
    v.schedule_interval_minutes = 5 + i % 55;
    bots::Bot bot(name_of(i), doc, v);
    list.push_back(bot.to_dict());
    if (i >= n - 100) {
      bots::BotExecution run(bot.id, bot.name);
      run.status = bots::ExecutionStatus::Completed;
      run.finished_at = run.started_at;
      run.logs = {"done"};
      run.result_summary = "Completed";
      runs.push_back(run.to_dict());
    }
  }
  std::ofstream(store.bots_file(), std::ios::binary | std::ios::trunc) << list.dump(2);
  std::ofstream(store.history_file(), std::ios::binary | std::ios::trunc) << runs.dump(2);
  store.reload_from_disk();
}

}  // namespace calderix::bench
