#pragma once
// The test programs' credential store.
#include <memory>

#include "core/util/secrets.h"

namespace calderix::testing {

// Makes a fresh in-memory store the process-wide credential store and returns it. Every test
// program's main calls it before the first test, so a test that is not about secrets never
// reaches a real keyring; tests that are about the keyring construct a LibsecretStore.
std::shared_ptr<MemorySecretStore> use_memory_secret_store();

}  // namespace calderix::testing
