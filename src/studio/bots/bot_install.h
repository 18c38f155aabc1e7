#pragma once
// Installing a workflow document as a new bot (the marketplace's install): type
// "workflow", schedule off. A document that is no workflow, or a store write that failed,
// throws calderix::Error, so the caller never reports an install that did not happen.
#include <string>

#include "studio/bots/bot_manager.h"

namespace calderix::bots {

Bot install_workflow_bot(const std::string& name, const std::string& description, const Json& workflow_data,
                         BotManager& store = bot_manager());

}  // namespace calderix::bots
