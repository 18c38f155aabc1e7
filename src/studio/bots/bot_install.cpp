/*
 * Checks that a document has a list of nodes, stores it as a new bot and turns a reported write
 * error into an exception.
 */
#include "studio/bots/bot_install.h"

#include "core/util/error.h"

namespace calderix::bots {

Bot install_workflow_bot(const std::string& name, const std::string& description, const Json& workflow_data,
                         BotManager& store) {
  // contains must come before the const operator[], which has undefined behaviour for a missing
  // key.
  if (!workflow_data.is_object() || !workflow_data.contains("nodes") || !workflow_data["nodes"].is_array())
    throw Error::invalid_input("Not a workflow document: \"nodes\" is missing or not a list");
  BotValues values;
  values.bot_type = "workflow";
  values.description = description;
  values.schedule_enabled = false;
  std::string error;
  Bot bot = store.create_bot(name, workflow_data, values, &error);
  if (!error.empty()) throw Error::internal(error);
  return bot;
}

}  // namespace calderix::bots
