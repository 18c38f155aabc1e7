// Routes 21, 22, 23, 26 and 27: the speech and video provider registry, speech into a file
// and video generation. Providers come only from the registry's compiled-in table; the
// request's names are looked up there and never name a file or a library to load.
#include "core/api/api_server.h"
#include "core/api/job_limits.h"
#include "core/api/media_routes.h"
#include "core/config.h"
#include "core/providers/provider_registry.h"
#include "core/util/error.h"
#include "core/util/ids.h"
#include "core/util/json_fields.h"
#include "core/util/text.h"

#include <algorithm>
#include <filesystem>

namespace calderix::api {

namespace {

namespace fs = std::filesystem;

// The audio formats the speech providers write or convert to; the extension of the output
// file comes only from here.
const std::vector<std::string>& speech_formats() {
  // Built on the first call and shared by reference afterwards. The same list decides what
  // tts_generate accepts and is printed in its refusal, so a format added here changes both.
  static const std::vector<std::string> formats = {"mp3", "wav", "flac", "ogg", "opus", "m4a", "aac"};
  return formats;
}

// ['a', 'b']
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  // The separator goes in front of every name but the first: {"mp3", "wav"} gives ['mp3', 'wav'],
  // and an empty list gives [].
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// Anything that is not an array gives an empty list, and elements that are not strings are
// skipped, so the error text built from the result can still be written.
std::vector<std::string> texts_of(const json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

json provider_entry(const providers::ProviderInfo& info, bool with_voices) {
  json entry = {{"name", info.name},
                {"display_name", info.display_name},
                {"description", info.description},
                {"requires_api_key", info.requires_api_key},
                {"is_builtin", info.is_builtin}};
  if (with_voices) {
    json voices = json::array();
    // Lists at most the first five voices: a provider with seven shows five, one with two shows
    // both. With none, "voices" is still present as an empty array.
    for (size_t i = 0; i < info.supported_voices.size() && i < 5; ++i) voices.push_back(info.supported_voices[i].to_json());
    entry["voices"] = std::move(voices);
  }
  return entry;
}

// A missing key and one that is not a string both give nullopt, but an empty string comes back as
// it is. Callers that need a key therefore test for both cases.
std::optional<std::string> key_of(const json& body) {
  const json* k = jf::member(body, "api_key");
  if (k && k->is_string()) return k->get<std::string>();
  return std::nullopt;
}

// ".cache/<folder>/<prefix>_<8 hex>.<ext>" relative to the working folder; the folder made,
// else nothing and `error` says why.
std::optional<fs::path> output_path(const char* folder, const char* prefix, const std::string& ext,
                                    std::string& error) {
  fs::path relative = fs::path(".cache") / folder;
  std::error_code ec;
  // The folder is created under the working folder, while the path handed back stays relative; the
  // caller must join it with config::work_dir() again before writing. With the error_code overload
  // a folder that already exists is no error, and a failure comes back as text instead of an
  // exception.
  fs::create_directories(config::work_dir() / relative, ec);
  if (ec) {
    error = "Cannot create the folder " + relative.string() + ": " + ec.message();
    return std::nullopt;
  }
  // Only the name is made here, for example .cache/tts_output/tts_1a2b3c4d.mp3; writing the file
  // is left to the provider.
  return relative / (std::string(prefix) + "_" + random_hex(4) + "." + ext);
}

Response list_tts(const Request&) {
  auto& registry = providers::get_registry();
  json installed = json::array();
  for (const auto& info : registry.list_tts()) installed.push_back(provider_entry(info, true));
  return Response::json_body({{"status", "success"},
                              {"installed", installed},
                              {"available", registry.get_available_providers()["tts"]["available"]}});
}

Response list_video(const Request&) {
  auto& registry = providers::get_registry();
  json installed = json::array();
  for (const auto& info : registry.list_video()) installed.push_back(provider_entry(info, false));
  return Response::json_body({{"status", "success"},
                              {"installed", installed},
                              {"available", registry.get_available_providers()["video"]["available"]}});
}

Response install(const Request& r) {
  std::string type = jf::string_or(r.body, "type");
  std::string name = jf::string_or(r.body, "name");
  // A false result becomes a 400 here. An exception from the registry is not caught, so the router
  // turns it into the answer.
  if (providers::get_registry().install_provider(type, name))
    return Response::json_body({{"status", "success"}, {"message", "Provider '" + name + "' installed successfully"}});
  return Response::error(400, "Failed to install provider '" + name + "'. Check if it exists.");
}

Response tts_generate(const Request& r) {
  std::string text = jf::string_or(r.body, "text");
  std::string voice = jf::string_or(r.body, "voice", "en-US-AriaNeural");
  std::string name = jf::string_or(r.body, "provider", "edge");
  // Lowered before the check, so "MP3" is accepted and the file gets the extension "mp3". The
  // refusal below reads the body again to quote the format as the caller wrote it.
  std::string format = text::ascii_lower(jf::string_or(r.body, "format", "mp3"));
  const auto& formats = speech_formats();
  // This check has to stay ahead of output_path, because the format becomes part of the file name.
  // Standing before the registry lookup, it also keeps a refused request from installing a
  // provider.
  if (std::find(formats.begin(), formats.end(), format) == formats.end())
    return Response::error(400, "Unsupported format '" + jf::string_or(r.body, "format") +
                                    "'. Use one of: " + name_list(formats));

  auto& registry = providers::get_registry();
  auto provider = registry.get_tts(name);
  // A provider not found at first is installed on demand and looked up a second time; when the
  // install fails, the pointer stays null and the request is refused below.
  if (!provider && registry.install_provider("tts", name)) provider = registry.get_tts(name);
  if (!provider)
    return Response::error(400, "Provider '" + name + "' not found. Available: " + name_list(registry.list_tts_names()));
  auto key = key_of(r.body);
  // The key is required only if the provider asks for one, and then an empty key counts as
  // missing. A provider that needs none is still handed whatever key was sent.
  if (provider->requires_api_key() && (!key || key->empty()))
    return Response::error(400, "Provider '" + name + "' requires an API key");
  // Nothing to speak is the caller's to fix, not a failure of the provider.
  if (text::strip(text).empty()) return Response::error(400, "No text to speak");

  std::string error;
  // Comes after all the request checks, so a refused request leaves no folder behind. A failure
  // here is the server's own, hence 500 and not 400.
  auto out = output_path("tts_output", "tts", format, error);
  if (!out) return Response::error(500, error);
  const fs::path relative = *out;
  // A provider's failure, whatever its kind, answers 500 with its text; speech the studio's
  // closing cut short is no failure of it: 503 tells the client to ask again.
  try {
    provider->synthesize(text, voice, config::work_dir() / relative, key);
  } catch (const Error& e) {
    // The kind of error can be read only in this clause; the general one below has just a message.
    // Every kind but Cancelled ends as 500.
    if (e.kind() != ErrorKind::Cancelled) return Response::error(500, e.what());
    Response retry = Response::error(503, e.what());
    retry.headers.emplace_back("Retry-After", std::to_string(API_JOB_RETRY_AFTER_SECONDS));
    return retry;
  } catch (const std::exception& e) {
    return Response::error(500, e.what());
  }
  // The path reported is the relative one, not the full path given to the provider. The length is
  // that of the text as sent, surrounding blanks included.
  return Response::json_body({{"status", "success"},
                              {"audio_path", relative.string()},
                              {"text_length", text::length(text)},
                              {"voice", voice},
                              {"provider", name}});
}

Response video_generate(const Request& r) {
  std::string prompt = jf::string_or(r.body, "prompt");
  std::string name = jf::string_or(r.body, "provider");
  // Tested after reading, so a name sent as an empty string gets the default too.
  if (name.empty()) name = "runway";
  std::string aspect = jf::string_or(r.body, "aspect_ratio", "9:16");
  int duration = static_cast<int>(jf::int_or(r.body, "duration", 5));

  auto& registry = providers::get_registry();
  auto provider = registry.get_video(name);
  // The same lookup, install and second lookup as in tts_generate.
  if (!provider && registry.install_provider("video", name)) provider = registry.get_video(name);
  // Without a provider nothing was generated: an error status, never a success-looking reply.
  if (!provider)
    return Response::error(400, "Provider '" + name + "' not configured. Available providers: " +
                                    name_list(texts_of(registry.get_available_providers()["video"]["available"])));
  auto key = key_of(r.body);
  if (provider->requires_api_key() && (!key || key->empty()))
    return Response::error(400, "Provider '" + name + "' requires an API key");
  std::string error;
  auto out = output_path("video_output", "video", "mp4", error);
  if (!out) return Response::error(500, error);
  try {
    // The provider's own JSON is the whole reply: unlike for speech, no status or path is added
    // here, so what the client sees depends on what generate returns.
    return Response::json_body(provider->generate(prompt, aspect, duration, config::work_dir() / *out, key));
  } catch (const std::exception& e) {
    return Response::error(500, e.what());
  }
}

}  // namespace

// The routes with these ids must be declared on the router beforehand, since require_handler
// throws std::logic_error for an id that no route has. Renaming an id here means renaming it in
// the route's declaration as well.
void register_provider_routes(ApiApp& app) {
  Router& router = app.router();
  router.require_handler("list_tts_providers", list_tts);
  router.require_handler("list_video_providers", list_video);
  router.require_handler("install_provider", install);
  router.require_handler("tts_generate", tts_generate);
  router.require_handler("video_generate", video_generate);
}

}  // namespace calderix::api
