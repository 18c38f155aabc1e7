/*
 * Holds speech and video providers in two name-keyed lists and answers lookups, listings and
 * install requests from them. Callers normally enter through get_registry(), which makes sure the
 * built-in provider has been registered before handing out the single instance. An install request
 * goes from a fixed table to a factory and, if that yields a provider, through the same
 * registration path as a direct call. One non-recursive mutex guards both lists and the
 * initialized flag, so code that holds it must use the free helpers (put, lookup, names_of) and
 * not the locking public methods.
 */
#include "core/providers/provider_registry.h"

#include <algorithm>
#include <functional>

#include "core/providers/edge_tts_provider.h"
#include "core/util/error.h"
#include "core/util/log.h"

namespace calderix::providers {

json VoiceInfo::to_json() const {
  return {{"id", id}, {"name", name}, {"language", language}, {"gender", gender}};
}

json ProviderInfo::to_json(std::optional<std::size_t> max_voices) const {
  json voices = json::array();
  for (std::size_t i = 0; i < supported_voices.size(); ++i) {
    // No limit lists every voice; a limit of 0 gives an empty array, and one above the voice count
    // changes nothing.
    if (max_voices && i >= *max_voices) break;
    voices.push_back(supported_voices[i].to_json());
  }
  return {{"name", name},
          {"display_name", display_name},
          {"description", description},
          {"requires_api_key", requires_api_key},
          {"is_builtin", is_builtin},
          {"supported_voices", std::move(voices)},
          {"website", website}};
}

// The braces fill ProviderInfo by position, so this order must follow its declaration; two swapped
// strings would still compile.
ProviderInfo BaseTTSProvider::get_info() const {
  return {name(), display_name(), description(), requires_api_key(), is_builtin(), get_voices(), website()};
}

ProviderInfo BaseVideoProvider::get_info() const {
  return {name(), display_name(), description(), requires_api_key(), is_builtin(), {}, website()};
}

namespace {

// Installable ids and the plug-in that would provide each. A plug-in is a provider built
// into this program (a factory below); nothing is ever loaded from a name.
struct PluginEntry {
  const char* id;
  const char* plugin;
  const char* class_name;
};

// get_available_providers() spells these ids out again, so a change to either table belongs there
// too.
constexpr PluginEntry kTtsPlugins[] = {
    {"elevenlabs", "tts.elevenlabs_provider", "ElevenlabsTTSProvider"},
    {"openai", "tts.openai_tts_provider", "OpenaiTTSProvider"},
    {"gemini", "tts.gemini_tts_provider", "GeminiTTSProvider"},
    {"minimax", "tts.minimax_tts_provider", "MinimaxTTSProvider"},
};
constexpr PluginEntry kVideoPlugins[] = {
    {"veo3", "video.veo3_provider", "Veo3VideoProvider"},
    {"sora2", "video.sora2_provider", "Sora2VideoProvider"},
    {"runway", "video.runway_provider", "RunwayVideoProvider"},
    {"pika", "video.pika_provider", "PikaVideoProvider"},
    {"kling", "video.kling_provider", "KlingVideoProvider"},
};

template <typename T>
using Factory = std::function<std::shared_ptr<T>()>;

// Plug-ins compiled into this build, by plug-in name. None of the table's plug-ins is.
template <typename T>
Factory<T> compiled_plugin(std::string_view plugin) {
  return {};
}

// An unknown id returns false silently, while a known one that cannot be made is also logged. For
// "openai" the entry is found, the factory is empty, the throw lands in the catch below, and the
// caller gets false.
template <typename T, typename Table>
bool install_from(const Table& table, const std::string& id, const char* kind,
                  const std::function<void(std::shared_ptr<T>)>& add) {
  const PluginEntry* entry = nullptr;
  for (const auto& e : table)
    if (id == e.id) entry = &e;
  if (!entry) return false;
  try {
    auto factory = compiled_plugin<T>(entry->plugin);
    if (!factory)
      throw Error::internal(fmt::format("plug-in '{}' ({}) is not part of this build", entry->plugin,
                                           entry->class_name));
    auto provider = factory();
    if (!provider) throw Error::internal(fmt::format("plug-in '{}' made no provider", entry->plugin));
    // add registers the provider and takes the registry's mutex, so install_from must be called
    // without it. An exception from registering also ends in the catch.
    add(std::move(provider));
    return true;
  } catch (const std::exception& e) {
    log::console(fmt::format("Failed to load {} provider {}: {}", kind, id, e.what()));
    return false;
  }
}

// Callers hold the registry's mutex. A known name keeps its position in the list, a new one goes
// to the end, and null is ignored.
template <typename T>
void put(std::vector<std::pair<std::string, std::shared_ptr<T>>>& list, std::shared_ptr<T> p) {
  if (!p) return;
  // Read before p is moved from; it also becomes the stored key, so later lookups don't ask the
  // provider again.
  std::string name = p->name();
  for (auto& [n, existing] : list) {
    if (n == name) {
      existing = std::move(p);
      return;
    }
  }
  list.emplace_back(std::move(name), std::move(p));
}

// Returns a shared owner, so a provider in use survives being replaced in the list. An unknown
// name gives null.
template <typename T>
std::shared_ptr<T> lookup(const std::vector<std::pair<std::string, std::shared_ptr<T>>>& list,
                          const std::string& name) {
  for (const auto& [n, p] : list)
    if (n == name) return p;
  return nullptr;
}

template <typename T>
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::shared_ptr<T>>>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.first);
  return out;
}

}  // namespace

ProviderRegistry& ProviderRegistry::instance() {
  static ProviderRegistry registry;
  return registry;
}

void ProviderRegistry::initialize() {
  std::lock_guard lock(mutex_);
  if (initialized_) return;
  // Set before the attempt, so a failed construction is not retried on the next call.
  initialized_ = true;
  try {
    // put is called directly because register_tts would lock mutex_ a second time and deadlock.
    put<BaseTTSProvider>(tts_, std::make_shared<EdgeTTSProvider>());
  } catch (const std::exception&) {
    // Without the Edge provider the registry simply offers nothing.
  }
}

void ProviderRegistry::register_tts(std::shared_ptr<BaseTTSProvider> provider) {
  std::lock_guard lock(mutex_);
  // put calls the provider's name() under the lock, so an implementation of name() must not call
  // back into the registry.
  put(tts_, std::move(provider));
}

void ProviderRegistry::register_video(std::shared_ptr<BaseVideoProvider> provider) {
  std::lock_guard lock(mutex_);
  put(video_, std::move(provider));
}

std::shared_ptr<BaseTTSProvider> ProviderRegistry::get_tts(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return lookup(tts_, name);
}

std::shared_ptr<BaseVideoProvider> ProviderRegistry::get_video(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return lookup(video_, name);
}

std::vector<ProviderInfo> ProviderRegistry::list_tts() const {
  // The pointers are copied under the lock and get_info() runs after its release, so a slow
  // provider, or one that uses the registry itself, cannot block it. A provider replaced in
  // between is still reported from this copy.
  std::vector<std::shared_ptr<BaseTTSProvider>> providers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : tts_) providers.push_back(entry.second);
  }
  std::vector<ProviderInfo> out;
  for (const auto& p : providers) out.push_back(p->get_info());
  return out;
}

std::vector<ProviderInfo> ProviderRegistry::list_video() const {
  std::vector<std::shared_ptr<BaseVideoProvider>> providers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : video_) providers.push_back(entry.second);
  }
  std::vector<ProviderInfo> out;
  for (const auto& p : providers) out.push_back(p->get_info());
  return out;
}

std::vector<std::string> ProviderRegistry::list_tts_names() const {
  std::lock_guard lock(mutex_);
  return names_of(tts_);
}

std::vector<std::string> ProviderRegistry::list_video_names() const {
  std::lock_guard lock(mutex_);
  return names_of(video_);
}

bool ProviderRegistry::install_provider(const std::string& provider_type,
                                        const std::string& provider_name) {
  if (provider_type == "tts") {
    // mutex_ is not held here, since the callback locks it in register_tts.
    return install_from<BaseTTSProvider>(kTtsPlugins, provider_name, "TTS",
                                         [this](auto p) { register_tts(std::move(p)); });
  }
  if (provider_type == "video") {
    return install_from<BaseVideoProvider>(kVideoPlugins, provider_name, "Video",
                                           [this](auto p) { register_video(std::move(p)); });
  }
  return false;
}

json ProviderRegistry::get_available_providers() const {
  // One lock spans both lists, so the answer is a single consistent snapshot. "edge" has no row in
  // kTtsPlugins because initialize() registers it.
  std::lock_guard lock(mutex_);
  return {{"tts",
           {{"installed", names_of(tts_)},
            {"available", json::array({"edge", "elevenlabs", "openai", "gemini", "minimax"})}}},
          {"video",
           {{"installed", names_of(video_)},
            {"available", json::array({"veo3", "sora2", "runway", "pika", "kling"})}}}};
}

// Clearing the flag too lets the next get_registry() register the Edge provider again. Providers
// already handed out live on with their holders.
void ProviderRegistry::reset_for_testing() {
  std::lock_guard lock(mutex_);
  tts_.clear();
  video_.clear();
  initialized_ = false;
}

// instance() alone does not register the built-in provider, so callers that expect it should come
// through here.
ProviderRegistry& get_registry() {
  auto& registry = ProviderRegistry::instance();
  registry.initialize();
  return registry;
}

}  // namespace calderix::providers
