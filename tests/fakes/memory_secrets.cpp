#include "fakes/memory_secrets.h"

namespace calderix::testing {

std::shared_ptr<MemorySecretStore> use_memory_secret_store() {
  auto store = std::make_shared<MemorySecretStore>();
  set_secret_store_for_testing(store);
  return store;
}

}  // namespace calderix::testing
