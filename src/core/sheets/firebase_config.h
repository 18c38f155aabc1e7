#pragma once
// The process-wide Firebase connection settings (kept by core/settings): set from the UI (saved
// settings at start and after sign-in), read by the sheet routes of the local API on its own
// thread. Within a run a value is never cleared: an empty one leaves the current value as it was.
#include <optional>
#include <string>

#include "core/settings/firebase.h"

namespace calderix::sheets {

using FirebaseConfig = settings::FirebaseSettings;

void set_firebase_config(const std::optional<std::string>& api_key = std::nullopt,
                         const std::optional<std::string>& database_url = std::nullopt);
FirebaseConfig get_firebase_config();
// Both values are non-empty.
bool is_firebase_configured();

void reset_firebase_config_for_testing();

}  // namespace calderix::sheets
