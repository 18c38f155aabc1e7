#pragma once
// The process-wide bot store filled with `n` bots at once (bots.json written whole, then read
// again): 3,000 saves one by one would rewrite the file 3,000 times. Every bot has a daily or
// an interval schedule, a description, and the last 100 have a completed run.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "studio/bots/bot_manager.h"

namespace calderix::bench {

inline void fill_bot_store(int n) {
  auto& store = bots::bot_manager();
  if (static_cast<int>(store.get_all_bots().size()) == n) return;
  const bots::Json doc = {{"nodes", bots::Json::array()}, {"connections", bots::Json::array()}};
  bots::Json list = bots::Json::array(), runs = bots::Json::array();
  for (int i = 0; i < n; ++i) {
    bots::BotValues v;
    v.id = fmt::format("bot-{:05}", i);
    v.description = fmt::format("Uploads the shorts of channel {}", i);
    v.schedule_enabled = i % 3 != 0;
    v.schedule_type = i % 2 ? "interval" : "daily";
    v.schedule_interval_minutes = 5 + i % 55;
    bots::Bot bot(fmt::format("Bot {}", i), doc, v);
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
